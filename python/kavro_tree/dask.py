"""kavro_tree on a Dask cluster (Python 3, needs dask.distributed):

- `fit_forest(forest, X, y)`: a forest's trees grown across the cluster's
  workers, the data sent to each once; the same forest, bit for bit, as
  ``forest.fit(X, y)`` in one process;
- `predict(estimator, X, method)`: a fitted estimator's predict,
  predict_proba, predict_log_proba or apply of a Dask array, block by block.

Dask itself is imported when these are called.
"""

from ._compat import PY2

if PY2:
    import sys as _sys
    raise ImportError("kavro_tree.dask needs Python 3 with numpy, scikit-learn and "
                      "dask.distributed; this is Python %d.%d" % _sys.version_info[:2])

from ._dask import fit_forest, predict  # noqa: E402

__all__ = ["fit_forest", "predict"]
