"""KavroForestRegressor: scikit-learn's estimator checks in full, predictions
against its own trees summed in tree order, each tree against the tree
regressor on its bootstrap, the same forest for every n_jobs, warm starts,
pickles, out-of-bag predictions against the reference draws, and
scikit-learn's tools around it.

Skipped where scikit-learn is missing (Python 2 here)."""

import os
import pickle
import sys
import unittest
import warnings

try:
    import numpy as np
    from sklearn.utils.estimator_checks import check_estimator
    from kavro_tree import KavroForestRegressor, KavroTreeRegressor
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    check_estimator = None

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracle"))


def _check_name(check):
    func = getattr(check, "func", check)
    keywords = getattr(check, "keywords", None) or {}
    return "_".join([func.__name__] + ["%s_%s" % item for item in sorted(keywords.items())])


class ForestRegressorEstimatorChecksTest(unittest.TestCase):
    """Filled in below: one test_<check> method per check."""


def _make_test(estimator, check):
    def test(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            check(estimator)
    return test


if check_estimator is not None:
    # Few trees: the checks fit hundreds of times.
    for _estimator, _check in check_estimator(KavroForestRegressor(n_estimators=5), generate_only=True):
        _name = "test_" + _check_name(_check)
        while hasattr(ForestRegressorEstimatorChecksTest, _name):
            _name += "_again"
        setattr(ForestRegressorEstimatorChecksTest, _name, _make_test(_estimator, _check))
else:
    ForestRegressorEstimatorChecksTest = unittest.skip(  # noqa: F811
        "scikit-learn is not installed for this interpreter")(ForestRegressorEstimatorChecksTest)


def _data(seed=0, n=300, n_features=5):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, n_features)).astype(np.float32)
    X[rng.rand(n, n_features) < 0.05] = np.nan
    y = np.nan_to_num(X[:, 0]) * 2.0 + np.abs(np.nan_to_num(X[:, 1])) + rng.gamma(2.0, size=n)
    # Some repeated targets, and all non-negative (Poisson takes them).
    y[rng.rand(n) < 0.2] = 1.5
    return X, np.abs(y)


def _sum_in_tree_order(trees, X):
    total = np.zeros(len(X))
    for tree in trees:
        total += tree.predict(X)
    return total / len(trees)


@unittest.skipIf(check_estimator is None, "scikit-learn is not installed for this interpreter")
class ForestRegressorTest(unittest.TestCase):
    def test_predict_is_the_mean_of_its_trees_and_each_tree_is_the_tree_of_its_bootstrap(self):
        import reference_forest
        X, y = _data()
        w = np.random.RandomState(1).choice([0.0, 0.5, 1.0, 3.0], size=len(X))
        for criterion in ("squared_error", "friedman_mse", "poisson"):
            forest = KavroForestRegressor(n_estimators=5, criterion=criterion, random_state=7,
                                          max_depth=6, min_samples_leaf=2).fit(X, y, sample_weight=w)
            queries = np.vstack([X, _data(5, n=50)[0]])
            self.assertTrue(np.array_equal(forest.predict(queries),
                                           _sum_in_tree_order(forest.estimators_, queries)), criterion)
            for t, tree in enumerate(forest.estimators_):
                self.assertIsInstance(tree, KavroTreeRegressor)
                # Every feature (max_features=1.0): the growth seed draws nothing.
                _, counts = reference_forest.tree_sample(forest._seed, t, len(X))
                counts = np.asarray(counts, dtype=np.float64) * w
                keep = counts > 0
                alone = KavroTreeRegressor(criterion=criterion, max_depth=6, min_samples_leaf=2).fit(
                    X[keep], y[keep], sample_weight=counts[keep])
                self.assertTrue(np.array_equal(tree.tree_.value, alone.tree_.value), (criterion, t))
                self.assertTrue(np.array_equal(tree.tree_.threshold, alone.tree_.threshold), (criterion, t))
        indicator, n_nodes_ptr = forest.decision_path(X)
        leaves = forest.apply(X)
        for t, tree in enumerate(forest.estimators_):
            self.assertTrue(np.array_equal(leaves[:, t], tree.apply(X)))
            own = tree.decision_path(X).toarray()
            self.assertTrue(np.array_equal(indicator[:, n_nodes_ptr[t]:n_nodes_ptr[t + 1]].toarray(), own))
        self.assertAlmostEqual(float(forest.feature_importances_.sum()), 1.0)

    def test_same_forest_for_every_n_jobs_and_warm_start(self):
        X, y = _data()
        fits = [KavroForestRegressor(n_estimators=8, random_state=3, max_features=0.6,
                                     n_jobs=n_jobs).fit(X, y) for n_jobs in (1, 2, 3, -1)]
        for forest in fits[1:]:
            self.assertTrue(np.array_equal(forest.predict(X), fits[0].predict(X)))
            self.assertEqual(pickle.dumps(forest._forest), pickle.dumps(fits[0]._forest))
        warm = KavroForestRegressor(n_estimators=3, random_state=3, max_features=0.6,
                                    warm_start=True).fit(X, y)
        first_three = warm.apply(X)
        warm.set_params(n_estimators=8).fit(X, y)
        self.assertTrue(np.array_equal(warm.apply(X)[:, :3], first_three))
        self.assertEqual(pickle.dumps(warm._forest), pickle.dumps(fits[0]._forest))
        self.assertRaisesRegex(ValueError, "must be larger or equal", warm.set_params(n_estimators=2).fit, X, y)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            warm.set_params(n_estimators=8).fit(X, y)
        self.assertTrue(any("without increasing" in str(w.message) for w in caught))

    def test_oob_prediction_and_score_against_the_reference_draws(self):
        import reference_forest
        from sklearn.metrics import r2_score
        X, y = _data()
        for max_samples in (None, 0.5):
            forest = KavroForestRegressor(n_estimators=12, random_state=2, oob_score=True,
                                          max_samples=max_samples).fit(X, y)
            n_draw = 0 if max_samples is None else int(round(len(X) * max_samples))
            total, counts = np.zeros(len(X)), np.zeros(len(X))
            for t, tree in enumerate(forest.estimators_):
                _, drawn = reference_forest.tree_sample(forest._seed, t, len(X), True, n_draw)
                missed = np.asarray(drawn) == 0
                total[missed] += tree.predict(X[missed])
                counts[missed] += 1
            counts[counts == 0] = 1
            self.assertTrue(np.array_equal(forest.oob_prediction_, total / counts), max_samples)
            self.assertEqual(forest.oob_score_, r2_score(y, forest.oob_prediction_))
        self.assertRaisesRegex(ValueError, "Out of bag estimation only available if bootstrap=True",
                               KavroForestRegressor(bootstrap=False, oob_score=True).fit, X, y)

    def test_pickle_round_trip(self):
        X, y = _data()
        forest = KavroForestRegressor(n_estimators=12, random_state=1, oob_score=True,
                                      criterion="poisson", ccp_alpha=0.01).fit(X, y)
        forest.estimators_
        copy = pickle.loads(pickle.dumps(forest))
        self.assertTrue(np.array_equal(copy.predict(X), forest.predict(X)))
        self.assertEqual(copy.oob_score_, forest.oob_score_)
        for mine, theirs in zip(copy.estimators_, forest.estimators_):
            for column in ("value", "impurity", "weighted_n_node_samples", "n_node_samples"):
                self.assertTrue(np.array_equal(getattr(mine.tree_, column), getattr(theirs.tree_, column)))

    def test_refused_criteria_and_targets(self):
        X, y = _data()
        for estimator, y_given, message in [
                (KavroForestRegressor(criterion="absolute_error"), y, "not supported by KavroForestRegressor"),
                (KavroForestRegressor(criterion="poisson"), y - 10.0, "negative which is not allowed"),
                (KavroForestRegressor(criterion="poisson"), 0.0 * y, "Sum of y is not positive"),
                (KavroForestRegressor(), np.c_[y, y], "one target per row"),
                (KavroForestRegressor(bootstrap=False, max_samples=3), y, "`max_sample` cannot be set"),
                (KavroForestRegressor(max_samples=10 ** 6), y, "must be <= n_samples")]:
            self.assertRaisesRegex(ValueError, message, estimator.fit, X, y_given)
        self.assertEqual(KavroForestRegressor().get_params()["max_features"], 1.0)

    def test_grid_search(self):
        from sklearn.model_selection import GridSearchCV
        X, y = _data()
        search = GridSearchCV(KavroForestRegressor(n_estimators=4, random_state=0),
                              {"max_depth": [2, None], "criterion": ["squared_error", "friedman_mse"]}, cv=3)
        search.fit(X, y)
        self.assertIn(search.best_params_["max_depth"], (2, None))
        self.assertGreater(search.best_estimator_.score(X, y), 0.3)


if __name__ == "__main__":
    unittest.main(verbosity=1)
