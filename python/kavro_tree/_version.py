"""The version of the distribution: the module, the package and the metadata."""

__version__ = "0.2.0"
