"""KavroTreeRegressor: scikit-learn 1.2's regression tree parameters on the
native learner, held to scikit-learn's DecisionTreeRegressor where no two
candidates cost the same (the same nodes, rows, weights, means and
impurities; only the thresholds differ, training values here, midpoints
there), pruning included; to the plain reference grower bit for bit through
the estimator's own translation of its parameters; and beside scikit-learn on
the bundled diabetes data.

Skipped where numpy or scikit-learn is missing (Python 2 here).
"""

import os
import pickle
import sys
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracle"))
import reference_regression  # noqa: E402

try:
    import numpy as np
    import sklearn  # noqa: F401
    from kavro_tree import KavroTreeRegressor
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    np = None

SKIP = "numpy and scikit-learn are not installed for this interpreter"


def untied(seed, n=300, n_features=4):
    """Distinct float32 values in every column, targets from a noisy rule and
    random weights: no two candidate splits cost the same."""
    rng = np.random.RandomState(seed)
    X = rng.rand(n, n_features).astype(np.float32).astype(np.float64)
    y = np.sin(3 * X[:, 0]) + X[:, 1] ** 2 - 0.5 * X[:, 2] + 0.3 * rng.randn(n)
    weights = rng.uniform(0.5, 2.0, n)
    return X, y, weights


def node_rows(paths):
    """The training rows at each node, as frozensets, from a decision path."""
    paths = paths.tocsc()
    return [frozenset(paths.indices[paths.indptr[node]:paths.indptr[node + 1]].tolist())
            for node in range(paths.shape[1])]


@unittest.skipIf(np is None, SKIP)
class SameSplitsAsScikitLearnTest(unittest.TestCase):

    def assert_same_tree(self, ours, theirs, X, case):
        """Every node's training rows are a node's rows there, with the same
        count, weight, mean and impurity and the same leafhood. Where two
        features split a node into the very same sets (a node of two rows:
        every feature that tells them apart) the costs tie exactly and each
        side picks its own feature: only where the features agree are
        thresholds (ours: the smallest training value above scikit-learn's
        midpoint) and importances compared. Predictions agree."""
        a, b = ours.tree_, theirs.tree_
        self.assertEqual(a.node_count, b.node_count, case)
        self.assertEqual(a.value.shape, (a.node_count, 1, 1), case)
        theirs_at = dict((rows, node) for node, rows in enumerate(node_rows(theirs.decision_path(X))))
        X32 = X.astype(np.float32).astype(np.float64)
        same_features = True
        for node, rows in enumerate(node_rows(ours.decision_path(X))):
            where = "%s: node %d" % (case, node)
            self.assertIn(rows, theirs_at, where)
            there = theirs_at[rows]
            self.assertEqual(a.n_node_samples[node], b.n_node_samples[there], where)
            self.assertEqual(a.feature[node] < 0, b.feature[there] < 0, where)
            for name in ("weighted_n_node_samples", "value", "impurity"):
                np.testing.assert_allclose(getattr(a, name)[node], getattr(b, name)[there],
                                           rtol=1e-9, atol=1e-12, err_msg="%s: %s" % (where, name))
            if a.feature[node] >= 0 and a.feature[node] == b.feature[there]:
                values = X32[list(rows), a.feature[node]]
                self.assertEqual(a.threshold[node], values[values > b.threshold[there]].min(),
                                 where)
            same_features = same_features and a.feature[node] == b.feature[there]
        if same_features:
            np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_,
                                       rtol=1e-9, atol=1e-12, err_msg=case)
        np.testing.assert_allclose(ours.predict(X), theirs.predict(X), rtol=1e-12, atol=1e-12,
                                   err_msg=case)
        return same_features

    # scikit-learn's min_impurity_decrease under "friedman_mse" reads its
    # improvement unscaled by the root's weight: ours reads the documented
    # weighted decrease under both criteria, so it is compared under one.
    CASES = [
        {},
        {"max_depth": 3},
        {"criterion": "friedman_mse"},
        {"criterion": "friedman_mse", "max_depth": 5, "min_samples_leaf": 7},
        {"min_samples_split": 40},
        {"min_samples_split": 0.2},
        {"min_samples_leaf": 12},
        {"min_samples_leaf": 0.05},
        {"min_weight_fraction_leaf": 0.04},
        {"max_leaf_nodes": 9},
        {"max_leaf_nodes": 7, "criterion": "friedman_mse"},
        {"min_impurity_decrease": 0.002},
        {"ccp_alpha": 0.002},
        {"ccp_alpha": 0.002, "criterion": "friedman_mse"},
        {"criterion": "poisson", "min_samples_leaf": 3},
        {"criterion": "poisson", "max_leaf_nodes": 9, "min_impurity_decrease": 0.001},
    ]

    def test_parameter_table(self):
        from sklearn.tree import DecisionTreeRegressor
        features_agreed = 0
        for seed in range(3):
            X, y, weights = untied(seed)
            for params in self.CASES:
                # Poisson's targets: shifted above 0.
                target = y - y.min() + 0.1 if params.get("criterion") == "poisson" else y
                for w in (None, weights):
                    case = "seed %d, %r, weights %s" % (seed, params, w is not None)
                    ours = KavroTreeRegressor(**params).fit(X, target, sample_weight=w)
                    theirs = DecisionTreeRegressor(random_state=0, **params).fit(
                        X, target, sample_weight=w)
                    features_agreed += self.assert_same_tree(ours, theirs, X, case)
        self.assertGreater(features_agreed, len(self.CASES))

    def test_pruning_path(self):
        from sklearn.tree import DecisionTreeRegressor
        for seed in (0, 7):
            X, y, weights = untied(seed)
            ours = KavroTreeRegressor(max_depth=6).cost_complexity_pruning_path(
                X, y, sample_weight=weights)
            theirs = DecisionTreeRegressor(max_depth=6).cost_complexity_pruning_path(
                X, y, sample_weight=weights)
            np.testing.assert_allclose(ours.ccp_alphas, theirs.ccp_alphas, rtol=1e-7, atol=1e-15)
            np.testing.assert_allclose(ours.impurities, theirs.impurities, rtol=1e-9, atol=1e-12)


@unittest.skipIf(np is None, SKIP)
class ReferenceGrowthTest(unittest.TestCase):
    """The estimator's tree is the reference grower's, bit for bit, through
    the estimator's translation of its parameters, on values with ties
    everywhere."""

    CASES = [
        {},
        {"criterion": "friedman_mse", "max_depth": 3},
        {"min_samples_leaf": 0.1, "min_samples_split": 0.25},
        {"max_features": "sqrt", "random_state": 3},
        {"max_leaf_nodes": 5, "min_weight_fraction_leaf": 0.05},
        {"min_impurity_decrease": 0.01, "criterion": "friedman_mse"},
        {"criterion": "poisson", "max_depth": 4},
        {"criterion": "poisson", "max_leaf_nodes": 6},
    ]

    def test_columns_bit_for_bit(self):
        rng = np.random.RandomState(11)
        for number, params in enumerate(self.CASES):
            X = rng.randint(0, 5, size=(50, 3)).astype(np.float64) / 2
            X[rng.rand(50) < 0.1, 1] = np.nan
            y = rng.choice([0.0, 0.1, 1.5, -2.0, 3.25], size=50)
            if params.get("criterion") == "poisson":
                y = np.abs(y)
            weights = rng.choice([0.5, 1.0, 2.0], size=50) if number % 2 else None
            model = KavroTreeRegressor(**params).fit(X, y, sample_weight=weights)
            # The criterion as asked for; the others as the estimator translated them.
            growth = dict(model.tree_.core.params,
                          criterion=params.get("criterion", "squared_error"))
            expected = reference_regression.grow(
                X.tolist(), y.tolist(), sample_weight=None if weights is None else weights.tolist(),
                **dict((k, growth[k]) for k in (
                    "criterion", "max_depth", "min_samples_split", "min_samples_leaf",
                    "min_weight_leaf", "min_impurity_decrease", "max_features", "seed",
                    "max_leaf_nodes")))
            tree = model.tree_
            for name in ("children_left", "children_right", "feature", "n_node_samples"):
                self.assertEqual(getattr(tree, name).tolist(), expected[name], (params, name))
            for name in ("threshold", "weighted_n_node_samples", "impurity"):
                self.assertEqual(np.asarray(getattr(tree, name), np.float64).tobytes(),
                                 np.asarray(expected[name], np.float64).tobytes(), (params, name))
            self.assertEqual(tree.value.ravel().tobytes(),
                             np.asarray(expected["value"], np.float64).ravel().tobytes(), params)


@unittest.skipIf(np is None, SKIP)
class RegressorTest(unittest.TestCase):

    def test_diabetes_beside_scikit_learn(self):
        """Cross-validated R^2 close to scikit-learn's at every setting, and
        the unlimited tree fits its training rows exactly."""
        from sklearn.datasets import load_diabetes
        from sklearn.model_selection import KFold, cross_val_score
        from sklearn.tree import DecisionTreeRegressor
        X, y = load_diabetes(return_X_y=True)
        folds = KFold(5, shuffle=True, random_state=0)
        for criterion in ("squared_error", "friedman_mse", "poisson"):
            for params in ({"max_depth": 2}, {"max_depth": 4, "min_samples_leaf": 10},
                           {"max_leaf_nodes": 12}, {"min_samples_leaf": 20}):
                ours = cross_val_score(KavroTreeRegressor(criterion=criterion, **params), X, y,
                                       cv=folds).mean()
                theirs = cross_val_score(DecisionTreeRegressor(criterion=criterion, random_state=0,
                                                               **params), X, y, cv=folds).mean()
                self.assertGreater(ours, 0.2, (criterion, params))
                self.assertLess(abs(ours - theirs), 0.05, (criterion, params, ours, theirs))
        full = KavroTreeRegressor().fit(X, y)
        self.assertEqual(full.score(X, y), 1.0)

    def test_leaves_hold_the_weighted_mean_and_variance(self):
        X, y, weights = untied(4, n=500)
        model = KavroTreeRegressor(max_depth=4).fit(X, y, sample_weight=weights)
        leaves = model.apply(X)
        tree = model.tree_
        for leaf in np.unique(leaves):
            at = leaves == leaf
            mean = np.average(y[at], weights=weights[at])
            variance = np.average((y[at] - mean) ** 2, weights=weights[at])
            self.assertAlmostEqual(tree.value[leaf, 0, 0], mean, places=10)
            self.assertAlmostEqual(tree.impurity[leaf], variance, places=9)
        np.testing.assert_array_equal(model.predict(X), tree.value[leaves, 0, 0])
        np.testing.assert_array_equal(tree.predict(X), tree.value[leaves, 0])
        self.assertEqual(tree.n_classes.tolist(), [1])
        self.assertEqual(model.n_outputs_, 1)

    def test_integer_weights_are_row_copies(self):
        """Targets whose sums are exact: weight k grows the tree of k copies."""
        rng = np.random.RandomState(2)
        for criterion in ("squared_error", "friedman_mse"):
            X = rng.randint(0, 6, size=(80, 3)).astype(np.float64)
            y = rng.randint(-8, 9, size=80) / 4.0
            counts = rng.randint(1, 4, size=80)
            weighted = KavroTreeRegressor(criterion=criterion, max_leaf_nodes=10).fit(
                X, y, sample_weight=counts.astype(np.float64))
            copied = KavroTreeRegressor(criterion=criterion, max_leaf_nodes=10).fit(
                np.repeat(X, counts, axis=0), np.repeat(y, counts))
            for name in ("children_left", "feature", "threshold", "impurity", "value",
                         "weighted_n_node_samples"):
                np.testing.assert_array_equal(getattr(weighted.tree_, name),
                                              getattr(copied.tree_, name), err_msg=name)

    def test_targets_refused_and_accepted(self):
        X = np.arange(12, dtype=np.float64).reshape(6, 2)
        y = np.array([0.0, 1.0, 0.5, 2.0, 3.0, 1.0])
        column = KavroTreeRegressor()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            column.fit(X, y[:, np.newaxis])
        self.assertTrue(any("column-vector y" in str(w.message) for w in caught))
        np.testing.assert_array_equal(column.predict(X), KavroTreeRegressor().fit(X, y).predict(X))
        self.assertEqual(column.predict(X).shape, (6,))
        refusals = [
            ({}, np.c_[y, y], "fits one target per row: y has shape (6, 2)"),
            ({}, np.r_[y[:5], np.nan], "NaN"),
            ({}, np.r_[y[:5], np.inf], "infinity"),
            ({"criterion": "absolute_error"}, y, "criterion='absolute_error' is not supported"),
            ({"criterion": "absolute_error"}, y, "use one of those"),
            ({"criterion": "poisson"}, y - 1.0, "Some value(s) of y are negative"),
            ({"criterion": "poisson"}, 0.0 * y, "Sum of y is not positive"),
            ({"criterion": "gini"}, y, "The 'criterion' parameter of KavroTreeRegressor must be"),
            ({"max_depth": 0}, y, "The 'max_depth' parameter"),
        ]
        for params, target, text in refusals:
            with self.assertRaises(ValueError) as raised:
                KavroTreeRegressor(**params).fit(X, target)
            self.assertIn(text, str(raised.exception), params)

    def test_pickle_and_pruning_by_alpha(self):
        X, y, weights = untied(9)
        model = KavroTreeRegressor(max_depth=6).fit(X, y, sample_weight=weights)
        again = pickle.loads(pickle.dumps(model))
        np.testing.assert_array_equal(again.predict(X), model.predict(X))
        np.testing.assert_array_equal(again.tree_.value, model.tree_.value)
        path = model.cost_complexity_pruning_path(X, y, sample_weight=weights)
        leaves = [KavroTreeRegressor(max_depth=6, ccp_alpha=alpha).fit(
            X, y, sample_weight=weights).get_n_leaves() for alpha in path.ccp_alphas[1:]]
        self.assertEqual(leaves, sorted(leaves, reverse=True))
        self.assertEqual(leaves[-1], 1)

    def test_exporters_name_the_ones_that_read_a_regressor(self):
        import kavro_tree
        from sklearn.tree import export_text
        X, y, _ = untied(9)
        model = KavroTreeRegressor(max_depth=2).fit(X, y)
        for call in (kavro_tree.export_text, kavro_tree.export_graphviz, kavro_tree.Tree):
            with self.assertRaisesRegex(TypeError, "sklearn.tree.export_text"):
                call(model)
        self.assertIn("value:", export_text(model))

    def test_thread_count_does_not_change_the_tree(self):
        """Sums in a fixed order: the tree grown on one thread is the tree
        grown on many (a child process per thread count)."""
        import subprocess
        script = (
            "import numpy as np, sys\n"
            "from kavro_tree import KavroTreeRegressor\n"
            "rng = np.random.RandomState(0)\n"
            "X = rng.rand(60000, 6).astype(np.float32)\n"
            "y = X[:, 0] * 3 + np.sin(7 * X[:, 1]) + 0.3 * rng.randn(60000)\n"
            "w = rng.uniform(0.1, 3.0, 60000)\n"
            "t = KavroTreeRegressor(criterion=sys.argv[1], min_samples_leaf=3).fit(X, y, w).tree_\n"
            "sys.stdout.write(str(hash((t.value.tobytes(), t.threshold.tobytes(),"
            " t.feature.tobytes(), t.impurity.tobytes()))))\n")
        for criterion in ("squared_error", "friedman_mse"):
            seen = set()
            for threads in ("1", "3", "8"):
                env = dict(os.environ, KAVRO_NUM_THREADS=threads, PYTHONHASHSEED="0")
                seen.add(subprocess.check_output([sys.executable, "-c", script, criterion],
                                                 env=env))
            self.assertEqual(len(seen), 1, criterion)


if __name__ == "__main__":
    unittest.main()
