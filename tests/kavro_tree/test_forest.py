"""KavroForestClassifier: scikit-learn's estimator checks in full, the same
forest for every n_jobs, warm starts, pickles, out-of-bag scores, class
weights, exporters on its trees, and scikit-learn's tools around it.

Skipped where scikit-learn is missing (Python 2 here)."""

import pickle
import sys
import unittest
import warnings

try:
    import numpy as np
    from sklearn.utils.estimator_checks import check_estimator
    from kavro_tree import KavroForestClassifier, export_text
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    check_estimator = None


def _check_name(check):
    func = getattr(check, "func", check)
    keywords = getattr(check, "keywords", None) or {}
    return "_".join([func.__name__] + ["%s_%s" % item for item in sorted(keywords.items())])


class ForestEstimatorChecksTest(unittest.TestCase):
    """Filled in below: one test_<check> method per check."""


def _make_test(estimator, check):
    def test(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            check(estimator)
    return test


if check_estimator is not None:
    # Few trees: the checks fit hundreds of times.
    for _estimator, _check in check_estimator(KavroForestClassifier(n_estimators=5), generate_only=True):
        _name = "test_" + _check_name(_check)
        while hasattr(ForestEstimatorChecksTest, _name):
            _name += "_again"
        setattr(ForestEstimatorChecksTest, _name, _make_test(_estimator, _check))
else:
    ForestEstimatorChecksTest = unittest.skip(  # noqa: F811
        "scikit-learn is not installed for this interpreter")(ForestEstimatorChecksTest)


def _data(seed=0, n=400, n_features=6):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, n_features)).astype(np.float32)
    X[rng.rand(n, n_features) < 0.05] = np.nan
    y = np.where(np.nan_to_num(X[:, 0]) + 0.5 * np.nan_to_num(X[:, 1]) > 0, "yes", "no").astype("<U5")
    y[rng.rand(n) < 0.1] = "maybe"
    return X, y


@unittest.skipIf(check_estimator is None, "scikit-learn is not installed for this interpreter")
class ForestTest(unittest.TestCase):
    def test_same_forest_for_every_n_jobs(self):
        X, y = _data()
        fits = [KavroForestClassifier(n_estimators=8, random_state=3, n_jobs=n_jobs).fit(X, y)
                for n_jobs in (None, 1, 2, 3, -1)]
        first = fits[0].predict_proba(X)
        for forest in fits[1:]:
            self.assertTrue(np.array_equal(forest.predict_proba(X), first))
            self.assertEqual(pickle.dumps(forest._forest), pickle.dumps(fits[0]._forest))

    def test_verbose_grows_in_chunks_the_same_forest(self):
        import io
        from contextlib import redirect_stdout
        X, y = _data()
        quiet = KavroForestClassifier(n_estimators=7, random_state=9, n_jobs=2).fit(X, y)
        out = io.StringIO()
        with redirect_stdout(out):
            loud = KavroForestClassifier(n_estimators=7, random_state=9, n_jobs=2, verbose=1).fit(X, y)
        self.assertIn("building tree 7 of 7", out.getvalue())
        self.assertEqual(pickle.dumps(loud._forest), pickle.dumps(quiet._forest))

    def test_random_state_forms(self):
        X, y = _data()
        a = KavroForestClassifier(n_estimators=4, random_state=np.random.RandomState(5)).fit(X, y)
        b = KavroForestClassifier(n_estimators=4, random_state=np.random.RandomState(5)).fit(X, y)
        self.assertTrue(np.array_equal(a.apply(X), b.apply(X)))
        c = KavroForestClassifier(n_estimators=4, random_state=6).fit(X, y)
        self.assertFalse(np.array_equal(a.apply(X), c.apply(X)))

    def test_warm_start_keeps_the_trees_and_appends_the_larger_forests(self):
        X, y = _data()
        whole = KavroForestClassifier(n_estimators=6, random_state=None).set_params(random_state=11).fit(X, y)
        warm = KavroForestClassifier(n_estimators=3, random_state=11, warm_start=True).fit(X, y)
        first_three = warm.apply(X)
        warm.set_params(n_estimators=6).fit(X, y)
        self.assertTrue(np.array_equal(warm.apply(X)[:, :3], first_three))
        self.assertTrue(np.array_equal(warm.predict_proba(X), whole.predict_proba(X)))
        self.assertRaisesRegex(ValueError, "must be larger or equal", warm.set_params(n_estimators=2).fit, X, y)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            warm.set_params(n_estimators=6).fit(X, y)
        self.assertTrue(any("without increasing" in str(w.message) for w in caught))

    def test_predict_is_the_argmax_of_the_mean_of_the_trees(self):
        X, y = _data()
        forest = KavroForestClassifier(n_estimators=5, random_state=0, max_depth=4).fit(X, y)
        total = np.zeros((len(X), forest.n_classes_))
        for tree in forest.estimators_:
            total += tree.predict_proba(X)
        self.assertTrue(np.array_equal(forest.predict_proba(X), total / 5))
        self.assertTrue(np.array_equal(forest.predict(X), forest.classes_[np.argmax(total, axis=1)]))
        indicator, n_nodes_ptr = forest.decision_path(X)
        self.assertEqual(indicator.shape, (len(X), n_nodes_ptr[-1]))
        for t, tree in enumerate(forest.estimators_):
            own = tree.decision_path(X).toarray()
            self.assertTrue(np.array_equal(indicator[:, n_nodes_ptr[t]:n_nodes_ptr[t + 1]].toarray(), own))
        self.assertIn("x[", export_text(forest.estimators_[0]))
        importances = forest.feature_importances_
        self.assertAlmostEqual(float(importances.sum()), 1.0)

    def test_pickle_round_trip(self):
        X, y = _data()
        forest = KavroForestClassifier(n_estimators=4, random_state=1, oob_score=True).fit(X, y)
        forest.estimators_  # the views are made again after unpickling, not pickled
        copy = pickle.loads(pickle.dumps(forest))
        self.assertTrue(np.array_equal(copy.predict_proba(X), forest.predict_proba(X)))
        self.assertEqual(copy.oob_score_, forest.oob_score_)
        self.assertLess(len(pickle.dumps(forest)), 2 * len(pickle.dumps(forest._forest)))

    def test_oob_score_counts_only_trees_that_missed_the_row(self):
        X, y = _data()
        forest = KavroForestClassifier(n_estimators=15, random_state=2, oob_score=True).fit(X, y)
        from kavro_tree import _core
        rows = np.arange(len(X))
        total = np.zeros((len(X), forest.n_classes_))
        counts = np.zeros(len(X))
        sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/oracle")
        import reference_forest
        for t, tree in enumerate(forest.estimators_):
            _, drawn = reference_forest.tree_sample(forest._seed, t, len(X))
            missed = rows[np.asarray(drawn) == 0]
            total[missed] += tree.predict_proba(X[missed])
            counts[missed] += 1
        counts[counts == 0] = 1
        self.assertTrue(np.array_equal(forest.oob_decision_function_, total / counts[:, None]))
        self.assertRaisesRegex(ValueError, "Out of bag estimation only available if bootstrap=True",
                               KavroForestClassifier(bootstrap=False, oob_score=True).fit, X, y)
        self.assertIsNotNone(_core)

    def test_class_weights_and_max_samples(self):
        X, y = _data()
        for class_weight in ("balanced", "balanced_subsample", {"yes": 2.0, "no": 1.0, "maybe": 5.0}):
            forest = KavroForestClassifier(n_estimators=3, random_state=4, class_weight=class_weight,
                                           max_samples=0.5).fit(X, y)
            self.assertEqual(forest.predict(X).shape, (len(X),))
        balanced = KavroForestClassifier(n_estimators=3, random_state=4, class_weight="balanced").fit(X, y)
        subsample = KavroForestClassifier(n_estimators=3, random_state=4,
                                          class_weight="balanced_subsample").fit(X, y)
        self.assertFalse(np.array_equal(balanced.predict_proba(X), subsample.predict_proba(X)))
        self.assertRaisesRegex(ValueError, "must be <= n_samples",
                               KavroForestClassifier(max_samples=10 ** 6).fit, X, y)
        pruned = KavroForestClassifier(n_estimators=3, random_state=4, ccp_alpha=0.01).fit(X, y)
        self.assertLess(sum(t.tree_.node_count for t in pruned.estimators_),
                        sum(t.tree_.node_count for t in balanced.estimators_))

    def test_grid_search_and_pipeline(self):
        from sklearn.model_selection import GridSearchCV
        from sklearn.pipeline import make_pipeline
        from sklearn.preprocessing import StandardScaler
        X, y = _data()
        search = GridSearchCV(KavroForestClassifier(n_estimators=4, random_state=0),
                              {"max_depth": [2, None], "max_features": ["sqrt", None]}, cv=3)
        search.fit(X, y)
        self.assertIn(search.best_params_["max_depth"], (2, None))
        pipeline = make_pipeline(StandardScaler(), KavroForestClassifier(n_estimators=4, random_state=0))
        self.assertGreater(pipeline.fit(X, y).score(X, y), 0.5)


if __name__ == "__main__":
    unittest.main(verbosity=1)
