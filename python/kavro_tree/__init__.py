"""kavro_tree: exact trees for scikit-learn users, beside the class
`kavro_decision_tree.KavroDecisionTree`, on a native core of their own
(`kavro_tree._core`, over the same learner library):

- `Tree`: a trained class model as node arrays (children, features,
  thresholds, costs, depths, leaf labels), with `apply`, `decision_path` and
  `statistics` (the class counts of the rows that reach every node);
- `export_text`, `export_graphviz` and `plot_tree`: a tree (or a fitted
  estimator) as text, as Graphviz DOT source and as a matplotlib picture;
- `KavroTreeClassifier` and `KavroTreeRegressor` (Python 3, need
  scikit-learn): scikit-learn's decision trees, with its parameters;
- `KavroForestClassifier` and `KavroForestRegressor` (the same): random
  forests of those trees; `KavroExtraTreesClassifier` and
  `KavroExtraTreesRegressor`: extremely randomised trees (drawn thresholds);
- `to_onnx` (Python 3, needs onnx): a fitted KavroTreeClassifier,
  KavroTreeRegressor or KavroForestClassifier as an ONNX model;
- `kavro_tree.dask` (Python 3, needs dask.distributed): a forest's trees
  grown across a Dask cluster, and predictions of a Dask array block by block.

numpy, scipy, matplotlib and scikit-learn are imported only by the functions
that need them; without numpy the tree view works on ``array.array`` objects.
"""

import os as _os
import sys as _sys

# The native module `_core` lies in this folder when the package is installed
# (setup.py builds it here). A CMake build puts it in a `kavro_tree` folder of
# its own per interpreter (<build>/python<version>/kavro_tree/): every such
# folder on sys.path (one without an __init__.py, so never another copy of the
# package) joins the package's path, after this one.
for _entry in _sys.path:
    _folder = _os.path.join(_entry or _os.curdir, __name__)
    if (_folder not in __path__ and _os.path.isdir(_folder)
            and not _os.path.isfile(_os.path.join(_folder, "__init__.py"))):
        __path__.append(_folder)
del _entry, _folder

from ._compat import PY2
from ._version import __version__
from ._state import NO_LABEL
from ._tree import NodeStatistics, Tree

# The estimators are left out of `import *`, which would import scikit-learn.
__all__ = ["Tree", "NodeStatistics", "NO_LABEL", "export_text", "export_graphviz", "plot_tree",
           "__version__"]

from ._export_graphviz import export_graphviz
from ._export_text import export_text
from ._plot import plot_tree

if not PY2:
    # Cheap to import: numpy and onnx are imported when it is called.
    from ._onnx import to_onnx
    __all__.append("to_onnx")


# The estimators import scikit-learn, so they are loaded on first use only:
# each name, and the module that holds it.
_ESTIMATORS = {
    "KavroTreeClassifier": "_estimator",
    "KavroTreeRegressor": "_regressor",
    "KavroForestClassifier": "_forest",
    "KavroForestRegressor": "_forest",
    "KavroExtraTreesClassifier": "_extra_trees",
    "KavroExtraTreesRegressor": "_extra_trees",
}


def _estimator_class(name):
    needs = "kavro_tree.%s needs Python 3 and scikit-learn" % name
    if PY2:
        raise ImportError(needs + " (with numpy and scipy); this is Python %d.%d"
                          % _sys.version_info[:2])
    import importlib
    try:
        module = importlib.import_module("." + _ESTIMATORS[name], __name__)
    except ImportError as error:
        raise ImportError("%s (with numpy and scipy): %s" % (needs, error))
    return getattr(module, name)


def __getattr__(name):
    if name in _ESTIMATORS:
        return _estimator_class(name)
    if name == "dask":
        # The submodule, on first use (it imports scikit-learn's checks, and
        # dask when its functions are called).
        import importlib
        return importlib.import_module(".dask", __name__)
    if name == "to_onnx" and PY2:
        raise ImportError("kavro_tree.to_onnx needs Python 3 with numpy, scikit-learn and onnx "
                          "(a fitted KavroTreeClassifier); this is Python %d.%d"
                          % _sys.version_info[:2])
    raise AttributeError("module 'kavro_tree' has no attribute %r" % (name,))


def __dir__():
    return sorted(set(list(globals()) + list(_ESTIMATORS) + ["dask"]))


if PY2:
    # Python 2 has no module-level __getattr__: the module is an instance of a
    # subclass that has one, so that kavro_tree.KavroTreeClassifier says what
    # it needs instead of a bare AttributeError.
    import types as _types

    class _Package(_types.ModuleType):
        def __getattr__(self, name):
            return __getattr__(name)

    _package = _Package(__name__, __doc__)
    _package.__dict__.update(globals())
    # The original module object stays referenced by the new one: Python 2
    # clears a module's globals when the module object is freed.
    _package._original_module = _sys.modules[__name__]
    _sys.modules[__name__] = _package
