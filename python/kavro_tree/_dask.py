"""kavro_tree on a Dask cluster: a forest's trees grown across its workers,
and any fitted estimator's predictions of a Dask array block by block.

`fit_forest(forest, X, y)` fits a kavro_tree forest as its own `fit` does,
checks, labels, class weights, warm start, pruning and out-of-bag score
included, except that the trees are grown on the cluster: the checked
training data goes to every worker once, each worker grows a contiguous
share of the tree numbers, and the shares are joined in tree order. Tree i of
a forest depends only on the forest's seed and on i, so the fitted forest is
the one a single process grows with the same random_state, bit for bit,
whatever the number of workers or shares.

`predict(estimator, X, method)` is ``X.map_blocks`` of the method, with the
result's chunks and dtype said up front and the estimator sent to the
cluster once, not once per block.

Dask (dask.array and dask.distributed) is imported by the functions that
need it, when they are called.
"""

import importlib
import numbers
import sys
import time

from ._compat import require

np = require("numpy", "kavro_tree.dask")

__all__ = ["fit_forest", "predict"]

_METHODS = ("predict", "predict_proba", "predict_log_proba", "apply")


def _dask(module, package):
    """A module of Dask's, or an ImportError that says what to install."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError("kavro_tree.dask needs %s, which cannot be imported here (%s): "
                          "install it, e.g. 'pip install %s' or Debian's python3-%s"
                          % (module, error, package, package))


def _distributed():
    return _dask("dask.distributed", "distributed")


def fit_forest(forest, X, y, *, sample_weight=None, client=None, n_shares=None, timeout=None):
    """Fits a kavro_tree forest with its trees grown on a Dask cluster.

    The same forest, bit for bit, as ``forest.fit(X, y, sample_weight)`` in
    this process: the forest checks the data, encodes the labels, weighs the
    classes and, after growth, prunes (ccp_alpha) and scores out of bag
    (oob_score) here; only the growth of the trees is spread.

    Parameters
    ----------
    forest : a kavro_tree forest
        KavroForestClassifier, KavroForestRegressor or another forest of
        the package's common base, fitted in place, its parameters as they are (warm_start too: the
        trees it appends are grown on the cluster).
    X, y, sample_weight
        As for the forest's `fit`, in this process's memory (compute a Dask
        collection first); the checked rows, targets and weights are sent to
        each worker once.
    client : dask.distributed.Client, optional
        The cluster's client; by default the current one
        (``dask.distributed.get_client()``).
    n_shares : int >= 1, optional
        Into how many contiguous ranges of tree numbers the growth is cut;
        by default one per worker (fewer when there are fewer trees to
        grow). Share k goes to worker k modulo the workers (sorted by
        address), which is sent the data once, whatever its number of
        shares. Each share is grown by the forest's own growth of a range
        of trees, its n_jobs setting the threads of the share's native pool
        on its worker (None: the worker's process-wide pool; a negative
        n_jobs counts back from that worker's processors).
    timeout : float, optional
        Seconds to wait for the cluster (for workers to send the data to,
        and for the trees) before a TimeoutError; None: no limit.

    Returns
    -------
    forest
        The fitted forest.
    """
    if n_shares is not None and (isinstance(n_shares, bool) or not isinstance(n_shares, numbers.Integral)
                                 or n_shares < 1):
        raise ValueError("n_shares must be a positive int or None, not %r" % (n_shares,))
    if not hasattr(forest, "_fit_forest"):
        raise TypeError("fit_forest takes a kavro_tree forest (KavroForestClassifier, "
                        "KavroForestRegressor, ...), not %s" % type(forest).__name__)
    distributed = _distributed()
    if client is None:
        client = distributed.get_client()
    # The forest's own fit, with its growth of a range of trees (`_grow`)
    # sent to the cluster for this call only.
    forest._grow = _ClusterGrowth(forest, client, n_shares, timeout)
    try:
        forest.fit(X, y, sample_weight=sample_weight)
    finally:
        del forest._grow
    return forest


class _ClusterGrowth(object):
    """The forest's `_grow(X, targets, n_labels, weights, first, end,
    options)` (trees first..end-1) on the cluster."""

    def __init__(self, forest, client, n_shares, timeout):
        self.forest = forest
        self.client = client
        self.n_shares = n_shares
        self.timeout = timeout

    def __call__(self, X, targets, n_labels, weights, first, end, options):
        wait = _distributed().wait
        client = self.client
        deadline = None if self.timeout is None else time.time() + self.timeout
        workers = sorted(client.scheduler_info()["workers"])
        if not workers:
            raise RuntimeError("the Dask cluster has no workers to grow the trees on")
        n_trees = end - first
        n_shares = min(n_trees, self.n_shares or len(workers))
        # Share k on worker k modulo the workers, and only there: the
        # scheduler's work stealing would otherwise move a share to a worker
        # that does not hold the data.
        placed = [workers[k % len(workers)] for k in range(n_shares)]
        # The checked data once to each of those workers, not once per share:
        # a copy of its own to each, under keys of this call's own. (One
        # scatter broadcast to all would be replicas of one key, which the
        # scheduler's memory manager may drop before the shares ask for them,
        # so that a worker would fetch them again from another.)
        data = [X, targets] if weights is None else [X, targets, weights]
        copies = {}
        for worker in placed:
            if worker not in copies:
                # (The client's own default without a deadline: it takes no None.)
                limit = {} if deadline is None else {"timeout": _left(deadline)}
                copies[worker] = client.scatter(data, workers=[worker], hash=False, **limit)
        # The forest's own growth of a range of trees runs on the workers (a
        # copy of its parameters, quiet there), whatever kind of forest it
        # is; each worker counts its own processors for a negative n_jobs.
        from sklearn.base import clone
        grower = clone(self.forest).set_params(verbose=0)
        shares = {}
        for k, worker in enumerate(placed):
            begin = first + k * n_trees // n_shares
            stop = first + (k + 1) * n_trees // n_shares
            there = copies[worker]
            future = client.submit(_grow_share, grower, there[0], there[1], n_labels,
                                   there[2] if weights is not None else None, begin, stop,
                                   options, workers=[worker], allow_other_workers=False,
                                   pure=False)
            shares[future] = (begin, stop)
        futures = list(shares)
        pending = set(futures)
        started = time.time()
        grown = 0
        while pending:
            done, pending = wait(pending, timeout=_left(deadline),
                                 return_when="FIRST_COMPLETED" if self.forest.verbose
                                 else "ALL_COMPLETED")
            if self.forest.verbose:
                # A line per share grown, as the forest's own verbose fit says.
                for future in done:
                    begin, stop = shares[future]
                    grown += stop - begin
                    sys.stdout.write("building tree %d of %d, elapsed %.1fs\n"
                                     % (first + grown, end, time.time() - started))
                sys.stdout.flush()
        parts = client.gather(futures)
        return parts[0].joined(*parts[1:])


def _left(deadline):
    return None if deadline is None else max(0.0, deadline - time.time())


def _grow_share(grower, X, targets, n_labels, weights, begin, stop, options):
    """On a worker: trees begin..stop-1, grown by the forest's own `_grow`."""
    from ._forest import _n_threads
    options = dict(options, n_jobs=_n_threads(grower.n_jobs))
    return grower._grow(X, targets, n_labels, weights, begin, stop, options)


def predict(estimator, X, method="predict"):
    """A fitted kavro_tree estimator's `method` of a Dask array, block by
    block: a Dask array of the rows' results, chunked as X's rows.

    Parameters
    ----------
    estimator : a fitted kavro_tree estimator
        A tree or a forest, classifier or regressor; it is sent to the
        cluster once, as one task the blocks depend on.
    X : dask.array.Array of shape (n_samples, n_features)
        The rows; chunks across the features are joined first (a block must
        hold whole rows).
    method : {"predict", "predict_proba", "predict_log_proba", "apply"}
        The estimator's method applied to each block.

    Returns
    -------
    dask.array.Array
        Shape (n_samples,) for ``predict`` and a tree's ``apply``
        (dtype ``classes_``'s for a classifier's ``predict``, float64 for a
        regressor's, int64 for ``apply``); (n_samples, n_classes) float64
        for ``predict_proba`` and ``predict_log_proba``; (n_samples,
        n_trees) int64 for a forest's ``apply``. Blocks are computed when
        the result is.
    """
    delayed = _dask("dask", "dask").delayed
    if method not in _METHODS:
        raise ValueError("method must be one of %s, not %r" % (", ".join(_METHODS), method))
    if not hasattr(estimator, method):
        raise AttributeError("%s has no method %s" % (type(estimator).__name__, method))
    from sklearn.utils.validation import check_is_fitted
    check_is_fitted(estimator)
    if getattr(X, "ndim", None) != 2 or not hasattr(X, "map_blocks"):
        raise TypeError("X must be a two-dimensional dask.array.Array, not %s"
                        % type(X).__name__)
    if X.shape[1] != estimator.n_features_in_:
        raise ValueError("X has %d features, but %s is expecting %d features as input"
                         % (X.shape[1], type(estimator).__name__, estimator.n_features_in_))
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    dtype, width = _output(estimator, method)
    shipped = delayed(estimator, traverse=False)
    if width is None:
        return X.map_blocks(_method_of_block, shipped, method, dtype=dtype, drop_axis=1,
                            meta=np.empty((0,), dtype=dtype))
    return X.map_blocks(_method_of_block, shipped, method, dtype=dtype,
                        chunks=(X.chunks[0], (width,)), meta=np.empty((0, 0), dtype=dtype))


def _output(estimator, method):
    """(dtype, columns or None for one value per row) of `method`'s result."""
    if method in ("predict_proba", "predict_log_proba"):
        return np.dtype(np.float64), len(estimator.classes_)
    if method == "apply":
        forest = getattr(estimator, "_forest", None)
        return np.dtype(np.int64), (None if forest is None else forest.n_trees)
    if getattr(estimator, "_estimator_type", None) == "classifier":
        return estimator.classes_.dtype, None
    return np.dtype(np.float64), None


def _method_of_block(block, estimator, method):
    if block.shape[0] == 0:
        # The estimators refuse no rows; an empty block has an empty answer.
        dtype, width = _output(estimator, method)
        return np.empty((0,) if width is None else (0, width), dtype=dtype)
    return getattr(estimator, method)(block)
