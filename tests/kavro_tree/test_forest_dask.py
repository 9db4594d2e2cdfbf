"""kavro_tree.dask: forests grown across a Dask cluster are the forests one
process grows, bit for bit; predictions of a Dask array block by block are
the predictions of its rows in this process.

A dask.distributed.LocalCluster of two worker processes on the loopback
interface only (no dashboard), as in test_dask.py, its HTTP servers on the
loopback interface too. Bounded in time: every
wait on the cluster has a timeout, the cluster and its client are closed
however a test ends, and a watchdog ends the whole suite (with a traceback
of every thread) if it ever hangs.

Skipped where numpy, scikit-learn or Dask's distributed scheduler is missing
(Python 2 here).
"""

import io
import logging
import pickle
import re
import sys
import unittest
import warnings

try:
    import faulthandler  # Python 3 only
    from contextlib import redirect_stdout
    import numpy as np
    import dask.array as da
    from dask.distributed import Client, LocalCluster
    import kavro_tree.dask as kdask
    from kavro_tree import (KavroExtraTreesClassifier, KavroExtraTreesRegressor,
                            KavroForestClassifier, KavroForestRegressor, KavroTreeClassifier,
                            KavroTreeRegressor)
except ImportError:  # Python 2, or a package missing for this interpreter
    np = None

# Every wait on the cluster, in seconds; the whole suite ends after SUITE_LIMIT.
WAIT = 60
SUITE_LIMIT = 240
N_WORKERS = 2


def classification_data(seed=0, n=240, n_features=5):
    """Float32 rows with NaNs, three string classes of unequal sizes."""
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, n_features)).astype(np.float32)
    X[rng.rand(n, n_features) < 0.05] = np.nan
    y = np.where(np.nan_to_num(X[:, 0]) + 0.5 * np.nan_to_num(X[:, 1]) > 0, "yes", "no")
    y[rng.rand(n) < 0.15] = "maybe"
    return X, y


def regression_data(seed=1, n=240, n_features=4):
    """Non-negative targets (Poisson too), float64 rows."""
    rng = np.random.RandomState(seed)
    X = rng.uniform(size=(n, n_features))
    y = np.exp(X[:, 0] + np.sin(4 * X[:, 1])) + rng.uniform(size=n)
    return X, y


class SubmitsSeen(object):
    """A client that notes the keys of the tasks submitted through it."""

    def __init__(self, client):
        self._client = client
        self.keys = []

    def submit(self, *args, **kwargs):
        future = self._client.submit(*args, **kwargs)
        self.keys.append(future.key)
        return future

    def __getattr__(self, name):
        return getattr(self._client, name)


@unittest.skipIf(np is None, "numpy, scikit-learn or dask.distributed is not installed")
class ForestOnClusterTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # The scheduler's and the workers' HTTP servers (metrics, no
        # dashboard) would otherwise listen on every interface.
        cls.cluster = LocalCluster(n_workers=N_WORKERS, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None,
                                   worker_dashboard_address="127.0.0.1:0",
                                   scheduler_kwargs={"dashboard": False,
                                                     "dashboard_address": "127.0.0.1:0"},
                                   silence_logs=logging.ERROR, timeout=WAIT)
        cls.addClassCleanup(cls.cluster.close, timeout=WAIT)
        cls.client = Client(cls.cluster, timeout=WAIT)
        cls.addClassCleanup(cls.client.close, timeout=WAIT)
        cls.client.wait_for_workers(N_WORKERS, timeout=WAIT)
        cls.client.get_task_stream(count=0)  # the scheduler notes tasks from now on
        cls.Xc, cls.yc = classification_data()
        cls.Xr, cls.yr = regression_data()

    def assert_same_forest(self, here, there, X, case):
        # The saved state of the trees, and of the whole estimator (which
        # keeps nothing of the cluster).
        self.assertEqual(pickle.dumps(there._forest), pickle.dumps(here._forest), case)
        self.assertEqual(pickle.dumps(there), pickle.dumps(here), case)
        np.testing.assert_array_equal(there.apply(X), here.apply(X), case)
        if hasattr(here, "predict_proba"):
            np.testing.assert_array_equal(there.predict_proba(X), here.predict_proba(X), case)
        np.testing.assert_array_equal(there.predict(X), here.predict(X), case)

    def test_the_cluster_grows_the_forest_one_process_grows(self):
        rng = np.random.RandomState(7)
        weights = rng.uniform(0.2, 3.0, len(self.yc))
        cases = [
            # (case, forest, data, fit keywords): shares of 3 and 4 trees.
            ("classifier, shares that do not divide the trees",
             KavroForestClassifier(n_estimators=7, random_state=3, max_depth=6), "c", {}),
            ("classifier, weights, balanced subsamples, out of bag, fewer draws",
             KavroForestClassifier(n_estimators=9, random_state=5, class_weight="balanced_subsample",
                                   oob_score=True, max_samples=0.6, criterion="entropy"),
             "c", {"sample_weight": weights}),
            ("classifier, class weights, no bootstrap, pruned, a RandomState",
             KavroForestClassifier(n_estimators=5, random_state=np.random.RandomState(2),
                                   class_weight="balanced", bootstrap=False, ccp_alpha=0.01),
             "c", {}),
            ("regressor, three shares on two workers",
             KavroForestRegressor(n_estimators=8, random_state=11, max_features=0.5,
                                  oob_score=True), "r", {"n_shares": 3}),
            ("regressor, Poisson, more workers than trees",
             KavroForestRegressor(n_estimators=1, random_state=4, criterion="poisson",
                                  min_samples_leaf=3), "r", {}),
            ("extra trees classifier, drawn thresholds",
             KavroExtraTreesClassifier(n_estimators=5, random_state=8, max_depth=5), "c", {}),
            ("extra trees regressor, bootstrap and out of bag",
             KavroExtraTreesRegressor(n_estimators=4, random_state=9, bootstrap=True,
                                      oob_score=True), "r", {}),
            ("regressor, more shares asked for than trees",
             KavroForestRegressor(n_estimators=3, random_state=6, n_jobs=-1), "r",
             {"n_shares": 5}),
        ]
        for case, forest, which, keywords in cases:
            X, y = (self.Xc, self.yc) if which == "c" else (self.Xr, self.yr)
            keywords = dict(keywords)
            n_shares = keywords.pop("n_shares", None)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                here = forest.__class__(**forest.get_params())
                if isinstance(forest.random_state, np.random.RandomState):
                    # The same draws of the forest's seed on both sides.
                    here.set_params(random_state=np.random.RandomState(2))
                here.fit(X, y, **keywords)
                there = kdask.fit_forest(forest, X, y, client=self.client, timeout=WAIT,
                                         n_shares=n_shares, **keywords)
            self.assertIs(there, forest)
            self.assert_same_forest(here, there, X, case)
            for name in ("oob_score_", "oob_decision_function_", "oob_prediction_"):
                if hasattr(here, name):
                    np.testing.assert_array_equal(getattr(there, name), getattr(here, name),
                                                  case + ": " + name)

    def test_each_worker_grows_its_shares_on_the_data_it_was_sent(self):
        for n_shares in (None, 5):
            client = SubmitsSeen(self.client)
            kdask.fit_forest(KavroForestClassifier(n_estimators=6, random_state=1), self.Xc,
                             self.yc, client=client, timeout=WAIT, n_shares=n_shares)
            self.assertEqual(len(client.keys), n_shares or N_WORKERS)
            # The scheduler notes a task before its result is handed out:
            # all of the fit's are there once it returns.
            shares = [task for task in self.client.get_task_stream() if task["key"] in client.keys]
            self.assertEqual(len(shares), len(client.keys))
            self.assertEqual(len(set(task["worker"] for task in shares)), N_WORKERS)
            for task in shares:
                # No worker fetches the data from another.
                self.assertEqual([step["action"] for step in task["startstops"]], ["compute"],
                                 task)

    def test_warm_start_appends_trees_grown_on_the_cluster(self):
        whole = KavroForestClassifier(n_estimators=8, random_state=9).fit(self.Xc, self.yc)
        warm = KavroForestClassifier(n_estimators=3, random_state=9, warm_start=True)
        kdask.fit_forest(warm, self.Xc, self.yc, client=self.client, timeout=WAIT)
        warm.set_params(n_estimators=8)
        kdask.fit_forest(warm, self.Xc, self.yc, client=self.client, timeout=WAIT)
        self.assertEqual(pickle.dumps(warm._forest), pickle.dumps(whole._forest))
        # Then one more tree, grown here.
        warm.set_params(n_estimators=9).fit(self.Xc, self.yc)
        whole = KavroForestClassifier(n_estimators=9, random_state=9).fit(self.Xc, self.yc)
        self.assertEqual(pickle.dumps(warm._forest), pickle.dumps(whole._forest))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kdask.fit_forest(warm, self.Xc, self.yc, client=self.client, timeout=WAIT)
        self.assertTrue(any("without increasing" in str(w.message) for w in caught))
        self.assertRaisesRegex(ValueError, "a warm start needs the classes", kdask.fit_forest,
                               warm, self.Xc, self.yc == "yes", client=self.client, timeout=WAIT)

    def test_verbose_says_the_trees_grown(self):
        outputs = []
        forests = []
        for on_cluster in (False, True):
            forest = KavroForestRegressor(n_estimators=5, random_state=2, verbose=1)
            out = io.StringIO()
            with redirect_stdout(out):
                if on_cluster:
                    # The current client, one that sends data to the
                    # workers itself.
                    with Client(self.cluster, direct_to_workers=True, timeout=WAIT):
                        kdask.fit_forest(forest, self.Xr, self.yr, timeout=WAIT)
                else:
                    forest.fit(self.Xr, self.yr)
            outputs.append(out.getvalue())
            forests.append(forest)
        for output in outputs:
            self.assertIn("building tree 5 of 5", output)
        self.assert_same_forest(forests[0], forests[1], self.Xr, "verbose")

    def test_errors_are_those_of_one_process(self):
        zero = np.zeros(len(self.yr))
        cases = [
            # (case, forest, fit keywords): refused here, or by every share
            # on its worker (no tree can grow on rows of no weight).
            ("poisson, a negative target", KavroForestRegressor(criterion="poisson"),
             {"y": -self.yr}),
            ("no weight", KavroForestRegressor(n_estimators=4), {"sample_weight": zero}),
            ("max_samples beyond the rows", KavroForestRegressor(max_samples=10 ** 6), {}),
        ]
        for case, forest, keywords in cases:
            keywords = dict(keywords)
            y = keywords.pop("y", self.yr)
            with self.assertRaises(Exception) as here:
                forest.fit(self.Xr, y, **keywords)
            with self.assertRaises(Exception) as there:
                kdask.fit_forest(forest, self.Xr, y, client=self.client, timeout=WAIT,
                                 **keywords)
            # Which tree's error is told depends on the order the threads
            # of one process met them in: the tree's number is left out.
            self.assertEqual((type(there.exception), re.sub(r"\d+", "#", str(there.exception))),
                             (type(here.exception), re.sub(r"\d+", "#", str(here.exception))),
                             case)
            self.assertFalse(hasattr(forest, "_forest"), case)
            self.assertNotIn("_grow", vars(forest), case)
        self.assertRaisesRegex(TypeError, "takes a kavro_tree forest", kdask.fit_forest,
                               KavroTreeClassifier(), self.Xc, self.yc, client=self.client)
        self.assertRaisesRegex(ValueError, "n_shares", kdask.fit_forest, KavroForestRegressor(),
                               self.Xr, self.yr, client=self.client, n_shares=0)

    def test_predictions_of_a_dask_array_block_by_block(self):
        Xc, yc, Xr, yr = self.Xc, self.yc, self.Xr, self.yr
        estimators = [
            KavroTreeClassifier(max_depth=5).fit(Xc, yc),
            KavroTreeRegressor(max_depth=5).fit(Xr, yr),
            KavroForestClassifier(n_estimators=4, random_state=0).fit(Xc, yc),
            KavroForestRegressor(n_estimators=3, random_state=0).fit(Xr, yr),
        ]
        for estimator in estimators:
            X = Xc if estimator.n_features_in_ == Xc.shape[1] else Xr
            rows = np.vstack([X, 3 * X])  # beyond the training range too
            # Uneven row chunks with an empty one; the features in two chunks.
            blocks = da.from_array(rows, chunks=((100, 0, 7, len(rows) - 107),
                                                 (2, X.shape[1] - 2)))
            for method in ("predict", "predict_proba", "predict_log_proba", "apply"):
                if not hasattr(estimator, method):
                    continue
                case = "%s.%s" % (type(estimator).__name__, method)
                expected = getattr(estimator, method)(rows)
                lazy = kdask.predict(estimator, blocks, method)
                self.assertEqual((lazy.shape, lazy.dtype), (expected.shape, expected.dtype), case)
                self.assertEqual(lazy.chunks[0], blocks.chunks[0], case)
                got = self.client.compute(lazy, sync=False).result(timeout=WAIT)
                self.assertEqual(got.dtype, expected.dtype, case)
                np.testing.assert_array_equal(got, expected, case)
        forest = estimators[2]
        self.assertRaisesRegex(ValueError, "method must be one of", kdask.predict, forest,
                               da.from_array(Xc), "decision_path")
        self.assertRaisesRegex(ValueError, "X has 4 features", kdask.predict, forest,
                               da.from_array(Xr), "predict")
        self.assertRaisesRegex(TypeError, "dask.array.Array", kdask.predict, forest, Xc)


if __name__ == "__main__":
    if np is not None:
        faulthandler.dump_traceback_later(SUITE_LIMIT, exit=True)
    unittest.main(verbosity=2, argv=sys.argv[:1] + sys.argv[1:])
