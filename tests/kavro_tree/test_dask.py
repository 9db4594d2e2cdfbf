"""KavroTreeClassifier beyond one process: Dask.

A dask.distributed.LocalCluster of two worker processes on the loopback
interface only (no dashboard) runs (a) GridSearchCV through joblib's Dask
backend and (b) predict and predict_proba of a Dask array block by block; each
must give the numbers of the same work in this process. The workers are
spawned processes: they find kavro_tree and kavro_decision_tree through the
PYTHONPATH they inherit, which the first test checks.

Bounded in time: every wait on the cluster has a timeout, the cluster and its
client are closed however a test ends, and a watchdog ends the whole suite
(with a traceback of every thread) if it ever hangs.

Skipped where numpy, scikit-learn or Dask's distributed scheduler is missing
(Python 2 here).
"""

import logging
import os
import sys
import unittest

from tree_fixtures import load_dataset

try:
    import faulthandler  # Python 3 only
    import numpy as np
    import dask.array as da
    import joblib
    from dask.distributed import Client, LocalCluster
    from kavro_tree import KavroTreeClassifier
    from sklearn.model_selection import GridSearchCV
except ImportError:  # Python 2, or a package missing for this interpreter
    np = None

# Every wait on the cluster, in seconds; the whole suite ends after SUITE_LIMIT.
WAIT = 60
SUITE_LIMIT = 170


def scored_in(estimator, X, y):
    return os.getpid()


def where_packages_come_from():
    import kavro_decision_tree
    import kavro_tree
    return os.getpid(), kavro_tree.__file__, kavro_decision_tree.__file__


@unittest.skipIf(np is None, "numpy, scikit-learn or dask.distributed is not installed")
class DaskTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None,
                                   # The metrics servers listen on loopback too.
                                   worker_dashboard_address="127.0.0.1:0",
                                   scheduler_kwargs={"dashboard": False,
                                                     "dashboard_address": "127.0.0.1:0"},
                                   silence_logs=logging.ERROR, timeout=WAIT)
        cls.addClassCleanup(cls.cluster.close, timeout=WAIT)
        cls.client = Client(cls.cluster, timeout=WAIT)
        cls.addClassCleanup(cls.client.close, timeout=WAIT)
        cls.client.wait_for_workers(2, timeout=WAIT)
        cls.X, cls.y = load_dataset("breast_cancer")

    def test_workers_are_other_processes_with_the_same_packages(self):
        here = where_packages_come_from()
        there = self.client.run(where_packages_come_from)
        self.assertEqual(len(there), 2)
        for address, (pid, tree_file, module_file) in there.items():
            self.assertTrue(address.startswith("tcp://127.0.0.1:"), address)
            self.assertNotEqual(pid, here[0])
            self.assertEqual((tree_file, module_file), here[1:])

    def test_grid_search_through_joblibs_dask_backend(self):
        grid = {"max_depth": [1, 3, None], "missing_child": ["follow"]}
        # A second "score" that says which process scored the fold. joblib
        # batches fast tasks as it sees fit, so the scheduler's task count is
        # no measure of where the fits ran; this is.
        scoring = {"accuracy": "accuracy", "pid": scored_in}

        def search():
            return GridSearchCV(KavroTreeClassifier(), grid, cv=4, scoring=scoring,
                                refit="accuracy", error_score="raise").fit(self.X, self.y)

        alone = search()
        with joblib.parallel_backend("dask", wait_for_workers_timeout=WAIT):
            spread = search()
        worker_pids = set(self.client.run(os.getpid).values())
        fold_pids = set(spread.cv_results_["split%d_test_pid" % k][i]
                        for k in range(4) for i in range(3))
        self.assertTrue(fold_pids <= worker_pids, (fold_pids, worker_pids))
        self.assertEqual(set(alone.cv_results_["split0_test_pid"]), {os.getpid()})
        for key in ("mean_test_accuracy", "std_test_accuracy", "split3_test_accuracy",
                    "rank_test_accuracy"):
            self.assertEqual(spread.cv_results_[key].tolist(), alone.cv_results_[key].tolist(),
                             key)
        self.assertEqual(spread.best_params_, alone.best_params_)
        np.testing.assert_array_equal(spread.predict(self.X), alone.predict(self.X))

    def test_predict_a_dask_array_block_by_block(self):
        names = np.array(["malignant", "benign"])
        estimator = KavroTreeClassifier().fit(self.X[::2], names[self.y[::2]])
        # Held-out rows and rows beyond the training range, which need "follow".
        rows = np.vstack([self.X[1::2], self.X[1::2] * 0.5])
        blocks = da.from_array(rows, chunks=(100, rows.shape[1]))
        labels = blocks.map_blocks(estimator.predict, dtype=estimator.classes_.dtype,
                                   drop_axis=1)
        proba = blocks.map_blocks(estimator.predict_proba, dtype=np.float64,
                                  chunks=(100, len(estimator.classes_)))
        labels, proba = self.client.compute([labels, proba], sync=False)
        np.testing.assert_array_equal(labels.result(timeout=WAIT), estimator.predict(rows))
        np.testing.assert_array_equal(proba.result(timeout=WAIT), estimator.predict_proba(rows))


if __name__ == "__main__":
    if np is not None:
        faulthandler.dump_traceback_later(SUITE_LIMIT, exit=True)
    unittest.main(verbosity=2, argv=sys.argv[:1] + sys.argv[1:])
