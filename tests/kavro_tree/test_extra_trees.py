"""KavroExtraTreesClassifier and KavroExtraTreesRegressor: scikit-learn's
estimator checks in full, scikit-learn's parameters and defaults, the
forests against the reference forest of drawn-threshold trees, the same
forest for every n_jobs, the exporters on their trees, and splitter="random"
on the tree estimators against the reference grower.

Skipped where scikit-learn is missing (Python 2 here)."""

import os
import pickle
import sys
import unittest
import warnings

try:
    import numpy as np
    from sklearn.ensemble import ExtraTreesClassifier, ExtraTreesRegressor
    from sklearn.utils.estimator_checks import check_estimator
    from kavro_tree import (KavroExtraTreesClassifier, KavroExtraTreesRegressor,
                            KavroTreeClassifier, KavroTreeRegressor, export_graphviz, export_text)
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    check_estimator = None

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracle"))

import reference_forest  # noqa: E402
import reference_regression  # noqa: E402
import reference_tree  # noqa: E402

NO_SKLEARN = "scikit-learn is not installed for this interpreter"


def _check_name(check):
    func = getattr(check, "func", check)
    keywords = getattr(check, "keywords", None) or {}
    return "_".join([func.__name__] + ["%s_%s" % item for item in sorted(keywords.items())])


def _make_test(estimator, check):
    def test(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            check(estimator)
    return test


class ExtraTreesClassifierChecksTest(unittest.TestCase):
    """Filled in below: one test_<check> method per check."""


class ExtraTreesRegressorChecksTest(unittest.TestCase):
    """Filled in below: one test_<check> method per check."""


if check_estimator is not None:
    # Few trees: the checks fit hundreds of times.
    for _case, _estimator_class in ((ExtraTreesClassifierChecksTest, KavroExtraTreesClassifier),
                                    (ExtraTreesRegressorChecksTest, KavroExtraTreesRegressor)):
        for _estimator, _check in check_estimator(_estimator_class(n_estimators=5),
                                                  generate_only=True):
            _name = "test_" + _check_name(_check)
            while hasattr(_case, _name):
                _name += "_again"
            setattr(_case, _name, _make_test(_estimator, _check))
else:
    ExtraTreesClassifierChecksTest = unittest.skip(NO_SKLEARN)(  # noqa: F811
        ExtraTreesClassifierChecksTest)
    ExtraTreesRegressorChecksTest = unittest.skip(NO_SKLEARN)(  # noqa: F811
        ExtraTreesRegressorChecksTest)


def _data(seed=0, n=300, n_features=5):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, n_features)).astype(np.float32)
    X[rng.rand(n, n_features) < 0.05] = np.nan
    X[rng.rand(n, n_features) < 0.05] = -0.0
    signal = np.nan_to_num(X[:, 0]) + 0.5 * np.nan_to_num(X[:, 1])
    labels = np.where(signal > 0, 1, 0)
    labels[rng.rand(n) < 0.1] = 2
    targets = signal + 0.1 * rng.normal(size=n)
    return X, labels, targets


def _floats(values):
    return np.asarray(values, dtype=np.float32)


@unittest.skipIf(check_estimator is None, NO_SKLEARN)
class ExtraTreesTest(unittest.TestCase):
    # (ours, scikit-learn's, the targets' kind)
    PAIRS = [
        (lambda **kw: KavroExtraTreesClassifier(**kw), lambda **kw: ExtraTreesClassifier(**kw), 1),
        (lambda **kw: KavroExtraTreesRegressor(**kw), lambda **kw: ExtraTreesRegressor(**kw), 2),
    ]

    def test_parameters_and_defaults_are_scikit_learns(self):
        for ours, theirs, _ in self.PAIRS:
            self.assertEqual(ours().get_params(), theirs().get_params())

    def test_forests_are_the_reference_forests_of_drawn_thresholds(self):
        X, labels, targets = _data(1, n=60, n_features=4)
        for ours, _, kind in self.PAIRS:
            for options in ({}, {"max_depth": 3, "min_samples_leaf": 2, "bootstrap": True}):
                y = labels if kind == 1 else targets
                forest = ours(n_estimators=3, random_state=5, **options).fit(X, y)
                n_labels = 3 if kind == 1 else 1
                reference = reference_forest.grow_forest(X.tolist(), y.tolist(), n_labels,
                                                         n_estimators=3, **forest._forest.params)
                where = "%s %r" % (type(forest).__name__, options)
                for tree, expected in zip(forest.estimators_, reference):
                    self.assertEqual(tree.get_params()["splitter"], "random", where)
                    np.testing.assert_array_equal(tree.tree_.threshold.astype(np.float32),
                                                  _floats(expected["threshold"]), where)
                    np.testing.assert_array_equal(tree.tree_.feature, expected["feature"], where)
                got = forest.predict_proba(X) if kind == 1 else forest.predict(X)
                want = np.asarray(reference_forest.predict_proba(reference, X.tolist()))
                np.testing.assert_array_equal(got, want if kind == 1 else want[:, 0], where)

    def test_same_forest_for_every_n_jobs_and_after_a_pickle(self):
        X, labels, targets = _data(2)
        for ours, _, kind in self.PAIRS:
            y = labels if kind == 1 else targets
            fits = [ours(n_estimators=6, random_state=3, n_jobs=n_jobs).fit(X, y)
                    for n_jobs in (1, 2, 3)]
            states = set(pickle.dumps(forest._forest) for forest in fits)
            self.assertEqual(len(states), 1, type(fits[0]).__name__)
            copy = pickle.loads(pickle.dumps(fits[0]))
            np.testing.assert_array_equal(copy.apply(X), fits[1].apply(X))

    def test_exporters_take_the_trees(self):
        X, labels, targets = _data(3, n=80)
        tree = KavroExtraTreesClassifier(n_estimators=2, max_depth=3,
                                         random_state=0).fit(X, labels).estimators_[1]
        root = "x[%d] < " % tree.tree_.feature[0]
        self.assertIn("|--- " + root, export_text(tree))
        dot = export_graphviz(tree, out_file=None)
        self.assertTrue(dot.startswith("digraph") and root in dot)
        # A regressor's trees go to scikit-learn's exporters, as KavroTreeRegressor's do.
        from sklearn.tree import export_text as sklearn_export_text
        tree = KavroExtraTreesRegressor(n_estimators=2, max_depth=3,
                                        random_state=0).fit(X, targets).estimators_[1]
        self.assertRaisesRegex(TypeError, "scikit-learn's sklearn.tree.export_text", export_text,
                               tree)
        self.assertIn("feature_%d <= " % tree.tree_.feature[0], sklearn_export_text(tree))

    def test_tree_estimators_draw_thresholds_as_the_reference(self):
        X, labels, targets = _data(4, n=70, n_features=3)
        for estimator, y, grow in ((KavroTreeClassifier, labels, reference_tree.grow),
                                   (KavroTreeRegressor, targets, reference_regression.grow)):
            for options in ({}, {"max_features": 2, "min_samples_leaf": 3}):
                fitted = estimator(splitter="random", random_state=9, **options).fit(X, y)
                params = dict(fitted.tree_.core.params)
                self.assertFalse(params.pop("class_rules"))
                self.assertEqual(params["splitter"], "random")
                expected = grow(X.tolist(), y.tolist(), **params)
                np.testing.assert_array_equal(fitted.tree_.threshold.astype(np.float32),
                                              _floats(expected["threshold"]))
                np.testing.assert_array_equal(fitted.tree_.feature, expected["feature"])
                # The draws follow random_state; "best" draws no thresholds.
                for other in (estimator(splitter="random", random_state=10, **options),
                              estimator(random_state=9, **options)):
                    self.assertFalse(np.array_equal(other.fit(X, y).tree_.threshold,
                                                    fitted.tree_.threshold))


if __name__ == "__main__":
    unittest.main(verbosity=1)
