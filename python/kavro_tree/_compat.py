"""Optional dependencies, looked up only where a function needs them.

`numpy_or_none` is the one place that decides whether the tree view works on
numpy arrays or on the standard library's `array.array`; the tests replace it
to run the plain path under an interpreter that has numpy.
"""

import importlib
import sys

PY2 = sys.version_info[0] == 2

# Debian's package of each optional dependency, named in the ImportError.
_DEBIAN_PACKAGES = {
    "numpy": "python3-numpy",
    "scipy": "python3-scipy",
    "matplotlib": "python3-matplotlib",
    "sklearn": "python3-sklearn",
}
_PIP_NAMES = {"sklearn": "scikit-learn"}


def numpy_or_none():
    """The numpy module, or None when it cannot be imported."""
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def require(module_name, purpose):
    """Imports `module_name` or raises an ImportError that says what to install."""
    try:
        return importlib.import_module(module_name)
    except ImportError as error:
        top = module_name.split(".")[0]
        raise ImportError(
            "%s needs %s, which cannot be imported here (%s): install it, e.g. "
            "'pip install %s' or Debian's %s"
            % (purpose, top, error, _PIP_NAMES.get(top, top), _DEBIAN_PACKAGES.get(top, top)))


def core_module():
    """The native module kavro_tree._core, built with kavro_decision_tree."""
    try:
        from . import _core
    except ImportError as error:
        raise ImportError(
            "kavro_tree's native module _core cannot be imported here (%s): build the project "
            "for this interpreter and put its module folder on the path" % (error,))
    return _core


def core_module_or_none():
    """kavro_tree._core, or None when it cannot be imported."""
    try:
        from . import _core
    except ImportError:
        return None
    return _core
