"""KavroTreeClassifier: scikit-learn 1.2's tree parameters on the native
learner, the class's tree through its preset, probabilities, importances,
persistence and scikit-learn's tools on the bundled data.

The strongest tests are differential: the estimator against the project's
plain grower of the written rules (tests/oracle/reference_tree.py) bit for
bit where ties are everywhere; against scikit-learn's own
DecisionTreeClassifier on data where no two candidates cost the same (the
same nodes, rows and weights: only the thresholds differ, training values
here, midpoints there), pruning included; and, under the preset, against the
class KavroDecisionTree node for node.

Skipped where numpy or scikit-learn is missing (Python 2 here).
"""

import os
import pickle
import shutil
import sys
import tempfile
import unittest
import warnings

from kavro_decision_tree import KavroDecisionTree
from tree_fixtures import load_dataset

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracle"))
import reference_tree  # noqa: E402

try:
    import numpy as np
    import sklearn  # noqa: F401
    import kavro_tree
    from kavro_tree import KavroTreeClassifier
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    np = None

SKIP = "numpy and scikit-learn are not installed for this interpreter"

# The growth parameters at which the estimator grows the class's tree.
PRESET = {"min_samples_split": 3, "min_samples_leaf": 0}


def synthetic(seed, n=400, n_features=5, n_classes=3):
    """Rows with repeated values and ties (values on a coarse grid), labels
    partly learnable and partly noise."""
    rng = np.random.RandomState(seed)
    X = rng.randint(0, 6, size=(n, n_features)).astype(np.float64) / 2
    y = (X[:, 0] + X[:, 1] > 2.5).astype(np.int64) + (X[:, 2] > 1.5)
    noisy = rng.rand(n) < 0.2
    y[noisy] = rng.randint(0, n_classes, size=noisy.sum())
    return X, y


def untied(seed, n=300, n_features=4):
    """Distinct float32 values in every column and labels from a noisy rule,
    with random weights: no two candidate splits cost the same."""
    rng = np.random.RandomState(seed)
    X = rng.rand(n, n_features).astype(np.float32).astype(np.float64)
    score = X[:, 0] + 0.7 * X[:, 1] - 0.5 * X[:, 2] + 0.3 * rng.rand(n)
    y = np.digitize(score, [0.4, 0.8])
    weights = rng.uniform(0.5, 2.0, n)
    return X, y, weights


def class_labels(model, X):
    """What the class says of each row: its label, or None where predicting
    that row alone raises (a whole batch fails at its first such row)."""
    try:
        return list(model.predict(X))
    except ValueError:
        labels = []
        for row in X:
            try:
                labels.append(model.predict([row])[0])
            except ValueError as error:
                assert "Expected a left child node!" in str(error), error
                labels.append(None)
        return labels


def stored_levels(model):
    """The level of every node as the class's saved state holds it (the
    native tree's depth column counts levels above the node)."""
    from kavro_tree import _core
    return np.asarray(_core.tree_from_class_state(model.__reduce__()[2]).depth) + 1


def levels(max_depth):
    return 0 if max_depth is None else max_depth + 1


def held_out_split(X, y, seed):
    rng = np.random.RandomState(seed)
    order = rng.permutation(len(y))
    cut = len(y) * 3 // 4
    return X[order[:cut]], y[order[:cut]], X[order[cut:]], y[order[cut:]]


def preorder(tree):
    """scikit-learn's tree (whose best-first builder numbers nodes as it makes
    them) with its nodes renumbered in pre-order, as ours are, and without
    the splits of pure nodes that it makes where rounding leaves a weighted
    node's impurity just above its 2**-52 (ours is exactly 0 there)."""
    value = tree.value[:, 0]
    pure = np.count_nonzero(value, axis=1) <= 1
    order, stack = [], [0]
    while stack:
        node = stack.pop()
        order.append(node)
        if tree.children_left[node] >= 0 and not pure[node]:
            stack.extend([tree.children_right[node], tree.children_left[node]])
    order = np.array(order)
    rank = np.full(tree.node_count, -1, dtype=np.int64)
    rank[order] = np.arange(len(order))
    leaf = pure[order] | (tree.children_left[order] < 0)
    renumbered = {"node_count": len(order), "order": order}
    for name in ("feature", "threshold", "n_node_samples", "weighted_n_node_samples", "value",
                 "impurity"):
        renumbered[name] = getattr(tree, name)[order]
    renumbered["feature"] = np.where(leaf, -2, renumbered["feature"])
    renumbered["threshold"] = np.where(leaf, -2.0, renumbered["threshold"])
    renumbered["impurity"] = np.where(pure[order], 0.0, renumbered["impurity"])
    for name in ("children_left", "children_right"):
        children = getattr(tree, name)[order]
        renumbered[name] = np.where(leaf, -1, rank[np.maximum(children, 0)])
    return renumbered


def node_rows(paths):
    """The training rows at each node, as frozensets, from a decision path."""
    paths = paths.tocsc()
    return [frozenset(paths.indices[paths.indptr[node]:paths.indptr[node + 1]].tolist())
            for node in range(paths.shape[1])]


def is_leaf(tree):
    return (tree.children_left < 0) & (tree.children_right < 0)


# The importance fixture, grown under the preset (the class's rules):
#   node 0: x0 < 1 (8 rows: 2 A, 2 B, 4 C; Gini 1 - (1/16 + 1/16 + 1/4) = 0.625)
#     node 1: x1 < 1 (2 A, 2 B; Gini 0.5)
#       node 2: leaf A (2 rows)   node 3: leaf B (2 rows)
#     node 4: x0 < 1 (4 C: pure, still split; the earliest row's x0, 1, is the
#             smallest, so nothing goes left)
#       node 5: leaf C (4 rows)
# Decreases: node 0: 8 * 0.625 - 4 * 0.5 - 4 * 0 = 3 (x0); node 1:
# 4 * 0.5 = 2 (x1); node 4 sends nothing left: 0. Normalised: 0.6, 0.4, 0.
IMPORTANCE_X = [[0, 0, 3], [0, 0, 3], [0, 1, 3], [0, 1, 3],
                [1, 0, 3], [1, 0, 3], [1, 1, 3], [1, 1, 3]]
IMPORTANCE_Y = ["A", "A", "B", "B", "C", "C", "C", "C"]


@unittest.skipIf(np is None, SKIP)
class ClassPresetTest(unittest.TestCase):
    """KavroTreeClassifier(min_samples_split=3, min_samples_leaf=0) grows the
    class's tree node for node; every row the class labels gets the class's
    label wherever that label is its leaf's most frequent one."""

    def compare(self, X, y, X_new, max_depth, case):
        model = KavroDecisionTree(levels(max_depth))
        model.fit(X, y)
        view = kavro_tree.Tree(model)
        estimator = KavroTreeClassifier(max_depth=max_depth, **PRESET).fit(X, y)
        tree = estimator.tree_
        self.assertTrue(tree.core.params["class_rules"], case)
        for name in ("children_left", "children_right", "feature", "depth"):
            np.testing.assert_array_equal(getattr(tree, name), getattr(view, name),
                                          err_msg="%s: %s" % (case, name))
        # The native column: levels as the class stores them (a lone right
        # child at the depth limit), less one.
        np.testing.assert_array_equal(tree.core.depth, stored_levels(model) - 1, err_msg=case)
        np.testing.assert_array_equal(tree.threshold, view.threshold, err_msg=case)
        # The class stores each node's split cost, leaves' searched splits too.
        np.testing.assert_array_equal(tree.split_cost.astype(np.float64), view.impurity,
                                      err_msg=case)
        leaves = view.is_leaf
        self.assertEqual(estimator.classes_.take(tree.label[leaves]).tolist(),
                         view.label[leaves].tolist(), case)
        expected = class_labels(model, X_new)
        predicted = estimator.predict(X_new)
        counts = tree.value[estimator.apply(X_new), 0]
        agree = [i for i, label in enumerate(expected)
                 if label is not None and counts[i].max() >= 2]
        self.assertEqual(predicted[agree].tolist(), [expected[i] for i in agree], case)
        return len(expected) - len(agree)

    def test_synthetic_sets_many_seeds(self):
        for seed in range(30):
            X, y = synthetic(seed)
            X_train, y_train, X_new, _ = held_out_split(X, y, seed)
            # Values beyond the training range reach the splits that sent nothing left.
            X_new = np.vstack([X_new, X_new - 1.5, X_new + 1.5])
            for max_depth in (None, 1, 3, 7):
                self.compare(X_train, y_train, X_new, max_depth,
                             "seed %d, max_depth %s" % (seed, max_depth))

    def test_bundled_data_random_splits(self):
        for name in ("breast_cancer", "wine_data", "iris", "digits"):
            X, y = load_dataset(name)
            for seed in range(3):
                X_train, y_train, X_new, _ = held_out_split(X, y, seed)
                for max_depth in (None, 7):
                    self.compare(X_train, y_train, X_new, max_depth,
                                 "%s, seed %d, max_depth %s" % (name, seed, max_depth))

    def test_preset_only_with_every_other_growth_parameter_at_its_default(self):
        X, y = synthetic(3, n=120)
        preset = KavroTreeClassifier(max_depth=4, random_state=5, ccp_alpha=0.0,
                                     missing_child="raise", **PRESET).fit(X, y)
        self.assertEqual(preset.tree_.core.params["class_rules"], True)
        self.assertTrue(KavroTreeClassifier(min_weight_fraction_leaf=0, min_impurity_decrease=0,
                                            **PRESET).fit(X, y).tree_.core.params["class_rules"])
        for other in ({"criterion": "entropy"}, {"min_samples_split": 3.0 / 120},
                      {"min_samples_leaf": 1}, {"max_features": 3},
                      {"min_weight_fraction_leaf": 0.01}, {"max_leaf_nodes": 50},
                      {"min_impurity_decrease": 1e-9}, {"class_weight": "balanced"}):
            params = dict(PRESET, **other)
            estimator = KavroTreeClassifier(**params).fit(X, y)
            self.assertFalse(estimator.tree_.core.params["class_rules"], other)
        weighted = KavroTreeClassifier(**PRESET).fit(X, y, sample_weight=np.full(len(y), 2.0))
        self.assertFalse(weighted.tree_.core.params["class_rules"])
        # Weights of 1 are no weights.
        ones = KavroTreeClassifier(**PRESET).fit(X, y, sample_weight=np.ones(len(y)))
        self.assertTrue(ones.tree_.core.params["class_rules"])


@unittest.skipIf(np is None, SKIP)
class SameSplitsAsScikitLearnTest(unittest.TestCase):
    """Where no two candidates cost the same, the estimator and scikit-learn's
    DecisionTreeClassifier with the same parameters make the same splits:
    same structure, features, rows and weights at every node; each of our
    thresholds is the smallest training value above scikit-learn's midpoint."""

    def assert_same_tree(self, ours, theirs, X, case):
        """The same nodes: every node's set of training rows is a node's set
        there, with the same rows, weights, impurity and leafhood. Where two
        features split a node into the very same sets the costs tie exactly
        and each side may pick its own feature: only where the features
        agree are thresholds and importances compared."""
        a, b = ours.tree_, preorder(theirs.tree_)
        self.assertEqual(a.node_count, b["node_count"], case)
        ours_rows = node_rows(ours.decision_path(X))
        theirs_rows = node_rows(theirs.decision_path(X))
        at = dict((rows, node) for node, rows in zip(b["order"], (theirs_rows[i] for i in b["order"])))
        rank = dict((node, i) for i, node in enumerate(b["order"]))
        X32 = X.astype(np.float32).astype(np.float64)
        same_features = True
        for node, rows in enumerate(ours_rows):
            self.assertIn(rows, at, "%s: node %d's rows" % (case, node))
            there = rank[at[rows]]
            where = "%s: node %d" % (case, node)
            self.assertEqual(a.n_node_samples[node], b["n_node_samples"][there], where)
            self.assertEqual(a.feature[node] < 0, b["feature"][there] < 0, where)
            for name in ("weighted_n_node_samples", "value", "impurity"):
                np.testing.assert_allclose(getattr(a, name)[node], b[name][there], rtol=1e-9,
                                           atol=1e-12, err_msg="%s: %s" % (where, name))
            if a.feature[node] >= 0 and a.feature[node] == b["feature"][there]:
                values = X32[list(rows), a.feature[node]]
                self.assertEqual(a.threshold[node],
                                 values[values > b["threshold"][there]].min(), where)
            same_features = same_features and a.feature[node] == b["feature"][there]
        if same_features:
            np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_,
                                       rtol=1e-9, atol=1e-12, err_msg=case)
        np.testing.assert_array_equal(ours.predict(X), theirs.predict(X), err_msg=case)
        np.testing.assert_allclose(ours.predict_proba(X), theirs.predict_proba(X),
                                   rtol=1e-12, atol=1e-15, err_msg=case)
        return same_features

    CASES = [
        {},
        {"max_depth": 3},
        {"criterion": "entropy", "max_depth": 6},
        {"criterion": "log_loss", "max_depth": 6},
        {"min_samples_split": 40},
        {"min_samples_split": 0.2},
        {"min_samples_leaf": 12},
        {"min_samples_leaf": 0.05},
        {"min_weight_fraction_leaf": 0.04},
        {"max_leaf_nodes": 9},
        {"max_leaf_nodes": 7, "criterion": "entropy"},
        {"min_impurity_decrease": 0.01},
        {"class_weight": "balanced", "max_depth": 5},
        {"class_weight": {0: 1.0, 1: 3.0, 2: 0.5}, "max_depth": 5},
        {"ccp_alpha": 0.01},
    ]

    def test_parameter_table(self):
        """Random weights: equal costs only where two splits make the same
        sets (unit weights tie far more often, and the two sides break ties
        each their own way)."""
        from sklearn.tree import DecisionTreeClassifier
        features_agreed = 0
        for seed in range(3):
            X, y, weights = untied(seed)
            for params in self.CASES:
                case = "seed %d, %r" % (seed, params)
                ours = KavroTreeClassifier(**params).fit(X, y, sample_weight=weights)
                theirs = DecisionTreeClassifier(random_state=0, **params).fit(
                    X, y, sample_weight=weights)
                features_agreed += self.assert_same_tree(ours, theirs, X, case)
        self.assertGreater(features_agreed, len(self.CASES))

    def test_pruning_path(self):
        """Random weights again: the path of effective alphas is
        scikit-learn's, but for the links its splits of pure nodes add (alphas
        below 1e-15), and pruning midway between two alphas of it (no link on
        the edge of being pruned) gives scikit-learn's pruned tree."""
        from sklearn.tree import DecisionTreeClassifier
        for seed in (0, 7):
            X, y, weights = untied(seed)
            ours = KavroTreeClassifier(max_depth=6).cost_complexity_pruning_path(
                X, y, sample_weight=weights)
            theirs = DecisionTreeClassifier(max_depth=6, random_state=0).cost_complexity_pruning_path(
                X, y, sample_weight=weights)
            self.assertEqual(sorted(ours), ["ccp_alphas", "impurities"])
            kept = np.r_[True, theirs.ccp_alphas[1:] > 1e-15]
            np.testing.assert_allclose(ours.ccp_alphas, theirs.ccp_alphas[kept], rtol=1e-9,
                                       atol=1e-15)
            np.testing.assert_allclose(ours.impurities, theirs.impurities[kept], rtol=1e-9,
                                       atol=1e-12)
            for alpha in ((ours.ccp_alphas[1:] + ours.ccp_alphas[:-1]) / 2)[::3]:
                self.assert_same_tree(
                    KavroTreeClassifier(max_depth=6, ccp_alpha=alpha).fit(X, y, weights),
                    DecisionTreeClassifier(max_depth=6, ccp_alpha=alpha, random_state=0).fit(
                        X, y, weights), X, "seed %d, alpha %r" % (seed, alpha))

    def test_a_tree_of_no_weight(self):
        """Weights all 0: one leaf of no weight, whose shares are all zero and
        whose prediction is the first class, as scikit-learn has it."""
        from sklearn.tree import DecisionTreeClassifier
        X, y, _ = untied(1, n=30)
        ours = KavroTreeClassifier().fit(X, y, sample_weight=np.zeros(len(y)))
        theirs = DecisionTreeClassifier().fit(X, y, sample_weight=np.zeros(len(y)))
        self.assertEqual(ours.tree_.node_count, 1)
        np.testing.assert_array_equal(ours.predict_proba(X), theirs.predict_proba(X))
        np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))


@unittest.skipIf(np is None, SKIP)
class ReferenceGrowthTest(unittest.TestCase):
    """The estimator's tree against the project's plain grower of the written
    rules (tests/oracle/reference_tree.py), column for column and bit for bit,
    every training row walking to the leaf that holds it, where ties are
    everywhere: values on a coarse grid with NaN and -0.0 among them, unit
    and random weights, drawn features, splits that send nothing left."""

    CASES = [
        {},
        {"criterion": "entropy"},
        {"max_depth": 3, "min_samples_leaf": 4},
        {"min_samples_leaf": 0},
        {"min_samples_leaf": 0, "max_depth": 4, "criterion": "entropy"},
        {"min_samples_leaf": 0, "max_depth": 9},
        {"min_samples_split": 10, "min_weight_fraction_leaf": 0.02},
        {"max_features": 2, "random_state": 11},
        {"max_features": "sqrt", "random_state": 2 ** 32 - 1, "criterion": "entropy"},
        {"max_leaf_nodes": 6},
        {"max_leaf_nodes": 12, "max_features": 3, "random_state": 5},
        {"max_leaf_nodes": 10, "min_samples_leaf": 0},
        {"min_impurity_decrease": 0.004},
    ]

    @staticmethod
    def rows(seed, n=150, n_features=5):
        X, y = synthetic(seed, n=n, n_features=n_features)
        rng = np.random.RandomState(seed + 100)
        X[rng.rand(*X.shape) < 0.05] = np.nan
        X[rng.rand(*X.shape) < 0.05] = -0.0
        return X, y, rng.uniform(0.25, 4.0, n)

    def test_columns_bit_for_bit(self):
        for seed in range(2):
            X, y, weights = self.rows(seed)
            for params in self.CASES:
                for sample_weight in (None, weights):
                    case = "seed %d, %r, %s" % (seed, params, "weighted" if sample_weight
                                                is not None else "unit")
                    tree = KavroTreeClassifier(**params).fit(X, y, sample_weight).tree_
                    grown = dict(tree.core.params)
                    self.assertFalse(grown.pop("class_rules"), case)
                    expected = reference_tree.grow(X.tolist(), y.tolist(), sample_weight,
                                                   value_labels=[0, 1, 2], **grown)
                    self.assertEqual(tree.node_count, expected["node_count"], case)
                    for name in ("children_left", "children_right", "feature", "split_cost",
                                 "label", "n_node_samples", "weighted_n_node_samples",
                                 "impurity", "value", "threshold"):
                        ours = getattr(tree, name)
                        if name == "value":
                            ours = ours[:, 0]
                        column = np.array(expected[name], dtype=ours.dtype)
                        if name in ("threshold", "split_cost"):  # bits: NaN and -0.0 too
                            ours, column = ours.astype(np.float32), column.astype(np.float32)
                            self.assertEqual(ours.tobytes(), column.tobytes(),
                                             "%s: %s" % (case, name))
                            continue
                        np.testing.assert_array_equal(ours, column,
                                                      err_msg="%s: %s" % (case, name))
                    # The native column holds growth's levels; ours, edges from the root.
                    np.testing.assert_array_equal(np.asarray(tree.core.depth),
                                                  expected["depth"], err_msg=case)
                    np.testing.assert_array_equal(
                        KavroTreeClassifier(**params).fit(X, y, sample_weight).apply(X),
                        expected["leaf_of_sample"], err_msg=case)


@unittest.skipIf(np is None, SKIP)
class ParametersTest(unittest.TestCase):
    """What each parameter becomes for the native learner."""

    def grown_with(self, X, y, sample_weight=None, **params):
        return KavroTreeClassifier(**params).fit(X, y, sample_weight=sample_weight).tree_.core.params

    def test_translations(self):
        X, y = synthetic(0, n=101, n_features=30)
        weights = np.linspace(0.5, 1.5, 101)
        cases = [
            ({}, {"max_depth": 0, "min_samples_split": 2, "min_samples_leaf": 1,
                  "min_weight_leaf": 0.0, "max_features": 0, "max_leaf_nodes": 0,
                  "criterion": "gini", "class_rules": False}),
            ({"max_depth": 4}, {"max_depth": 5}),
            ({"max_depth": 2 ** 64 - 2}, {"max_depth": 2 ** 64 - 1}),
            ({"criterion": "log_loss"}, {"criterion": "entropy"}),
            ({"min_samples_split": 0.1}, {"min_samples_split": 11}),  # ceil(10.1)
            ({"min_samples_split": 0.001}, {"min_samples_split": 2}),
            ({"min_samples_split": 10 ** 30}, {"min_samples_split": 102}),
            ({"min_samples_split": 1}, {"min_samples_split": 2}),  # as scikit-learn has it
            ({"max_leaf_nodes": 2 ** 70}, {"max_leaf_nodes": 2 ** 64 - 1}),
            ({"min_samples_leaf": 0.05}, {"min_samples_leaf": 6}),  # ceil(5.05)
            ({"min_weight_fraction_leaf": 0.25}, {"min_weight_leaf": 0.25 * 101}),
            ({"max_features": "sqrt"}, {"max_features": 5}),
            ({"max_features": "log2"}, {"max_features": 4}),
            ({"max_features": 0.55}, {"max_features": 16}),
            ({"max_features": 0.01}, {"max_features": 1}),
            ({"max_features": 29}, {"max_features": 29}),
            ({"max_features": 30}, {"max_features": 0}),  # every feature
            ({"max_features": 31}, {"max_features": 0}),
            ({"max_features": 1.0}, {"max_features": 0}),
            ({"max_features": 2, "random_state": 12345}, {"seed": 12345}),
            ({"max_leaf_nodes": 20}, {"max_leaf_nodes": 20}),
            ({"min_impurity_decrease": 0.125}, {"min_impurity_decrease": 0.125}),
        ]
        for params, expected in cases:
            got = self.grown_with(X, y, **params)
            for key, value in expected.items():
                self.assertEqual(got[key], value, "%r: %s" % (params, key))
        got = self.grown_with(X, y, weights, min_weight_fraction_leaf=0.25)
        self.assertEqual(got["min_weight_leaf"], 0.25 * np.sum(weights))
        estimator = KavroTreeClassifier(max_features="sqrt").fit(X, y)
        self.assertEqual(estimator.max_features_, 5)

    def test_seeds(self):
        """An int is the seed; a RandomState or None gives a drawn one (the
        draw of check_random_state's generator)."""
        X, y = synthetic(1, n=200, n_features=8)
        first = KavroTreeClassifier(max_features=2, random_state=np.random.RandomState(3))
        seed = self.grown_with(X, y, max_features=2, random_state=np.random.RandomState(3))["seed"]
        again = first.fit(X, y).tree_.core.params["seed"]
        expected = int(np.random.RandomState(3).randint(0, 2 ** 64 - 1, dtype=np.uint64))
        self.assertEqual((seed, again), (expected, expected))
        drawn = set(self.grown_with(X, y, max_features=2)["seed"] for _ in range(3))
        self.assertEqual(len(drawn), 3)
        # The same int seed, the same tree; the tree does follow the seed.
        trees = [KavroTreeClassifier(max_features=2, random_state=s).fit(X, y).tree_
                 for s in (7, 7, 8)]
        np.testing.assert_array_equal(trees[0].feature, trees[1].feature)
        np.testing.assert_array_equal(trees[0].threshold, trees[1].threshold)
        self.assertFalse(np.array_equal(trees[0].feature, trees[2].feature)
                         and np.array_equal(trees[0].threshold, trees[2].threshold))

    def test_invalid_parameters_get_scikit_learns_messages(self):
        X, y = synthetic(0, n=20)
        cases = [
            ({"max_depth": 0}, "'max_depth' parameter of KavroTreeClassifier must be an int "
                               "in the range [1, 18446744073709551614] or None"),
            ({"max_depth": 2 ** 64}, "'max_depth' parameter"),
            ({"max_depth": 1.5}, "'max_depth' parameter"),
            ({"max_depth": "3"}, "'max_depth' parameter"),
            ({"criterion": "mse"}, "'criterion' parameter"),
            ({"splitter": "worst"}, "'splitter' parameter"),
            ({"min_samples_split": 0}, "'min_samples_split' parameter"),
            ({"min_samples_split": -2 ** 70}, "'min_samples_split' parameter"),
            ({"max_leaf_nodes": 2 ** 70 * -1}, "'max_leaf_nodes' parameter"),
            ({"random_state": 2 ** 70}, "'random_state' parameter"),
            ({"min_samples_split": 1.5}, "'min_samples_split' parameter"),
            ({"min_samples_leaf": -1}, "'min_samples_leaf' parameter"),
            ({"min_samples_leaf": 1.0}, "'min_samples_leaf' parameter"),
            ({"min_weight_fraction_leaf": 0.6}, "'min_weight_fraction_leaf' parameter"),
            ({"max_features": 0}, "'max_features' parameter"),
            ({"max_features": "auto"}, "'max_features' parameter"),
            ({"max_features": 1.5}, "'max_features' parameter"),
            ({"random_state": -1}, "'random_state' parameter"),
            ({"max_leaf_nodes": 1}, "'max_leaf_nodes' parameter"),
            ({"min_impurity_decrease": -0.1}, "'min_impurity_decrease' parameter"),
            ({"class_weight": "even"}, "'class_weight' parameter"),
            ({"ccp_alpha": -1.0}, "'ccp_alpha' parameter"),
            ({"missing_child": "skip"}, "'missing_child' parameter"),
        ]
        for params, message in cases:
            with self.assertRaises(ValueError) as raised:
                KavroTreeClassifier(**params).fit(X, y)
            self.assertIn(message, str(raised.exception), params)
        KavroTreeClassifier(max_depth=np.int64(3), min_samples_leaf=np.int32(0)).fit(X, y)


    def test_bad_weights(self):
        X, y = synthetic(0, n=20)
        cases = [(-np.ones(20), "Negative values in data passed to `sample_weight`"),
                 (np.full(20, np.nan), "NaN"), (np.ones(19), "shape")]
        for weights, message in cases:
            with self.assertRaises(ValueError) as raised:
                KavroTreeClassifier().fit(X, y, sample_weight=weights)
            self.assertIn(message, str(raised.exception))
        with self.assertRaises(ValueError):  # a class not in y
            KavroTreeClassifier(class_weight={7: 2.0}).fit(X, y)

    def test_class_weight_multiplies_sample_weight(self):
        """class_weight and sample_weight together grow the tree of their
        product given as sample_weight (scikit-learn's compute_sample_weight)."""
        from sklearn.utils.class_weight import compute_sample_weight
        X, y = synthetic(2, n=150)
        weights = np.random.RandomState(0).uniform(0.2, 3.0, 150)
        for class_weight in ("balanced", {0: 0.5, 1: 2.0, 2: 1.25}):
            both = KavroTreeClassifier(class_weight=class_weight).fit(X, y, sample_weight=weights)
            product = weights * compute_sample_weight(class_weight, y)
            alone = KavroTreeClassifier().fit(X, y, sample_weight=product)
            for name in ("children_left", "feature", "threshold", "weighted_n_node_samples"):
                np.testing.assert_array_equal(getattr(both.tree_, name),
                                              getattr(alone.tree_, name), err_msg=name)
            np.testing.assert_array_equal(both.tree_.value, alone.tree_.value)


@unittest.skipIf(np is None, SKIP)
class LabelsAndInputsTest(unittest.TestCase):

    def test_labels_of_every_kind_come_back_as_given(self):
        X, y = synthetic(1)
        ranks = KavroTreeClassifier().fit(X, y).predict(X)
        # Each is an order-preserving relabelling of 0, 1, 2, so the tree is the same.
        cases = [
            ("strings", np.array(["apple", "banana", "cherry"])),
            ("-1/+1 and 0", np.array([-1, 0, 1])),
            ("beyond 32 bits", np.array([-2 ** 40, 7, 2 ** 62])),
            ("uint64 beyond int64", np.array([0, 2 ** 63, 2 ** 64 - 1], dtype=np.uint64)),
            ("integral floats", np.array([-3.0, 0.0, 1e10])),
            ("strings as objects (pandas' columns)", np.array(["low", "mid", "top"], dtype=object)),
        ]
        for case, names in cases:
            estimator = KavroTreeClassifier().fit(X, names[y])
            self.assertEqual(estimator.classes_.tolist(), names.tolist(), case)
            predicted = estimator.predict(X)
            self.assertEqual(predicted.dtype, names.dtype, case)
            self.assertEqual(predicted.tolist(), names[ranks].tolist(), case)
        binary = y > 0
        estimator = KavroTreeClassifier().fit(X, binary)
        self.assertEqual(estimator.predict(X).tolist(),
                         (KavroTreeClassifier().fit(X, binary.astype(int)).predict(X) > 0).tolist())

    def test_ties_go_to_the_first_class(self):
        """A tie among the heaviest classes goes to the first in classes_'
        order: for strings, the first in sorted order ("B" < "a")."""
        X = [[0.0], [0.0], [0.0], [0.0]]
        for labels, winner in ((["a", "B", "a", "B"], "B"), (["b", "a", "a", "b"], "a")):
            estimator = KavroTreeClassifier().fit(X, labels)
            self.assertEqual(estimator.predict([[0.0]]).tolist(), [winner], labels)
            self.assertEqual(estimator.predict_proba([[0.0]]).tolist(), [[0.5, 0.5]])
        # Two rows of distinct labels under the class's rules: one leaf, which
        # the class labels 7 (its first row's) and predict labels 3 (argmax).
        estimator = KavroTreeClassifier(**PRESET).fit([[0.0], [1.0]], [7, 3])
        self.assertEqual(estimator.predict([[5.0]]).tolist(), [3])
        self.assertEqual(estimator.classes_.take(estimator.tree_.label[0]), 7)

    def test_float64_is_rounded_as_the_class_rounds(self):
        """Awkward values: halfway and near-halfway between float32 neighbours,
        beyond float32's range (infinities), below its smallest subnormal, NaN,
        -0.0. float64 rows grow the tree of the same rows rounded by numpy,
        and, under the preset, the class's tree of the same values."""
        one_ulp = np.spacing(np.float32(1.0)).astype(np.float64)
        awkward = np.array([1.0, 1.0 + one_ulp / 2, 1.0 + one_ulp / 2 * (1 + 2 ** -29),
                            1.0 + one_ulp * 1.5, 1e300, -1e300, 3.5e38, 3.4028235e38,
                            1e-46, -1e-46, 7e-46, np.nan, np.inf, -np.inf, -0.0, 0.0,
                            16777217.0, 16777219.0, 2.0 ** -149 * 1.5])
        rng = np.random.RandomState(0)
        X = rng.choice(awkward, size=(600, 3))
        y = rng.randint(0, 3, size=600)
        with np.errstate(over="ignore"):
            X32 = X.astype(np.float32)
        query = rng.choice(awkward, size=(400, 3))
        with np.errstate(over="ignore"):
            query32 = query.astype(np.float32)
        for params in ({}, PRESET):
            from64 = KavroTreeClassifier(**params).fit(X, y)
            from32 = KavroTreeClassifier(**params).fit(X32, y)
            for name in ("children_left", "children_right", "feature", "value"):
                np.testing.assert_array_equal(getattr(from64.tree_, name),
                                              getattr(from32.tree_, name), err_msg=name)
            self.assertEqual(from64.tree_.threshold.tobytes(), from32.tree_.threshold.tobytes())
            self.assertEqual(from64.predict(query).tolist(), from32.predict(query32).tolist())
        model = KavroDecisionTree(0)
        model.fit(X.tolist(), y.tolist())
        self.assertEqual(from64.tree_.threshold.tobytes(),
                         kavro_tree.Tree(model).threshold.tobytes())

    def test_containers(self):
        """A DataFrame, np.matrix, lists, read-only, Fortran-ordered, strided,
        integer and memory-mapped arrays give the tree of the plain array."""
        import pandas as pd
        X, y = synthetic(2)
        reference = KavroTreeClassifier().fit(X, y)
        expected = reference.predict(X)
        read_only = X.copy()
        read_only.flags.writeable = False
        folder = tempfile.mkdtemp()
        try:
            path = os.path.join(folder, "X.dat")
            mapped = np.memmap(path, dtype=np.float64, mode="w+", shape=X.shape)
            mapped[:] = X
            mapped.flush()
            del mapped
            mapped = np.memmap(path, dtype=np.float64, mode="r", shape=X.shape)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", PendingDeprecationWarning)
                matrix = np.asmatrix(X)
            cases = [("DataFrame", pd.DataFrame(X, columns=["f%d" % i for i in range(5)])),
                     ("matrix", matrix), ("lists", X.tolist()), ("read-only", read_only),
                     ("Fortran order", np.asfortranarray(X)),
                     ("strided", np.repeat(X, 2, axis=1)[:, ::2]),
                     ("int64", (X * 2).astype(np.int64)), ("memmap", mapped)]
            for case, data in cases:
                with warnings.catch_warnings():
                    # X without the DataFrame's column names
                    warnings.simplefilter("ignore")
                    scale = 2 if case == "int64" else 1
                    estimator = KavroTreeClassifier().fit(data, y)
                    predicted = estimator.predict(X * scale)
                    self.assertEqual(estimator.predict(data).tolist(), expected.tolist(), case)
                self.assertEqual(predicted.tolist(), expected.tolist(), case)
                inner = reference.tree_.feature >= 0
                self.assertEqual(estimator.tree_.threshold.tolist(),
                                 np.where(inner, reference.tree_.threshold * scale,
                                          reference.tree_.threshold).tolist(), case)
            del mapped, data, cases
        finally:
            shutil.rmtree(folder)
        frame = pd.DataFrame(X, columns=["f%d" % i for i in range(5)])
        estimator = KavroTreeClassifier().fit(frame, y)
        self.assertEqual(estimator.feature_names_in_.tolist(), list(frame.columns))
        self.assertEqual(estimator.n_features_in_, 5)
        self.assertFalse(hasattr(KavroTreeClassifier().fit(X, y), "feature_names_in_"))

    def test_scikit_learn_refusals(self):
        from scipy.sparse import csr_matrix
        X, y = synthetic(0, n=30)
        estimator = KavroTreeClassifier()
        cases = [("lengths differ", X, y[:-1], ValueError, "inconsistent numbers of samples"),
                 ("1-D X", X[:, 0], y, ValueError, "Expected 2D array"),
                 ("no rows", X[:0], y[:0], ValueError, "0 sample(s)"),
                 ("no features", X[:, :0], y, ValueError, "0 feature(s)"),
                 ("sparse", csr_matrix(X), y, TypeError, "sparse"),
                 ("regression target", X, y + 0.5, ValueError, "Unknown label type"),
                 ("NaN label", X, np.where(y == 0, np.nan, y), ValueError, "NaN")]
        for case, X_case, y_case, error, message in cases:
            with self.assertRaises(error) as raised:
                estimator.fit(X_case, y_case)
            self.assertIn(message, str(raised.exception), case)
        estimator.fit(X, y)
        with self.assertRaises(ValueError) as raised:
            estimator.predict(X[:, :4])
        self.assertIn("X has 4 features, but KavroTreeClassifier is expecting 5",
                      str(raised.exception))

    def test_nan_and_infinities_go_right(self):
        """NaN is never below a threshold: it goes right, as +inf does."""
        X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]])
        for params in ({}, PRESET):
            estimator = KavroTreeClassifier(**params).fit(X, [0, 0, 0, 1, 1, 1])
            self.assertEqual(estimator.predict([[np.nan], [np.inf], [-np.inf], [2.9]]).tolist(),
                             [1, 1, 0, 0], params)

    def test_signalling_nan_values(self):
        """float32 rows are used as they are, signalling NaNs too, which the
        class's rules then take as thresholds: no floating-point exception
        where numpy is told to raise on invalid operations."""
        snan = np.array([0x7f800001, 0xff812345], dtype=np.uint32).view(np.float32)
        X = np.array([[snan[0], 1.0], [snan[0], 1.0], [snan[1], 2.0], [snan[1], 2.0]],
                     dtype=np.float32)
        with np.errstate(all="raise"):
            estimator = KavroTreeClassifier(**PRESET).fit(X, [0, 1, 0, 1])
            proba = estimator.predict_proba(X)
            importances = estimator.feature_importances_
        self.assertTrue(np.isnan(estimator.tree_.threshold[0]))
        self.assertEqual(proba.tolist(), [[0.5, 0.5]] * 4)
        self.assertEqual(importances.tolist(), [0.0, 0.0])

    def test_unfitted(self):
        from sklearn.exceptions import NotFittedError
        estimator = KavroTreeClassifier()
        for call in (estimator.predict, estimator.predict_proba, estimator.predict_log_proba,
                     estimator.apply, estimator.decision_path):
            self.assertRaises(NotFittedError, call, [[0.0]])
        self.assertRaises(NotFittedError, estimator.get_depth)
        self.assertRaises(NotFittedError, lambda: estimator.feature_importances_)
        self.assertRaises(NotFittedError, kavro_tree.Tree, estimator)


@unittest.skipIf(np is None, SKIP)
class MissingChildTest(unittest.TestCase):
    # Three rows of one label still split under the class's rules; every
    # candidate costs 0, the earliest row's value 0.0 wins, and nothing is
    # below it.
    X = [[0.0], [1.0], [2.0]]
    y = [5, 5, 5]
    query = [[0.5], [-1.0], [3.0]]

    def test_raise_keeps_the_class_exception(self):
        model = KavroDecisionTree(0)
        model.fit(self.X, self.y)
        with self.assertRaises(ValueError) as expected:
            model.predict(self.query)
        estimator = KavroTreeClassifier(missing_child="raise", **PRESET).fit(self.X, self.y)
        for call in (estimator.predict, estimator.predict_proba, estimator.apply,
                     estimator.decision_path):
            with self.assertRaises(ValueError) as raised:
                call(self.query)
            self.assertEqual(str(raised.exception), str(expected.exception))
            self.assertEqual(type(raised.exception), type(expected.exception))

    def test_follow_goes_to_the_child_the_node_has(self):
        estimator = KavroTreeClassifier(**PRESET).fit(self.X, self.y)
        tree = estimator.tree_
        self.assertEqual((tree.children_left[0], tree.children_right[0]), (-1, 1))
        self.assertEqual(estimator.predict(self.query).tolist(), [5, 5, 5])
        self.assertEqual(estimator.apply(self.query).tolist(), [1, 1, 1])
        self.assertEqual(estimator.decision_path(self.query).toarray().tolist(), [[1, 1]] * 3)
        self.assertEqual(estimator.predict_proba(self.query).tolist(), [[1.0]] * 3)
        # set_params switches the behaviour of a fitted estimator.
        estimator.set_params(missing_child="raise")
        self.assertRaises(ValueError, estimator.predict, self.query)
        # scikit-learn's defaults never split a pure node.
        self.assertEqual(KavroTreeClassifier().fit(self.X, self.y).tree_.node_count, 1)


@unittest.skipIf(np is None, SKIP)
class ProbabilityTest(unittest.TestCase):

    def test_shares_of_the_training_weight_in_each_leaf(self):
        for seed in range(6):
            X, y = synthetic(seed, n_classes=4)
            X_train, y_train, X_new, _ = held_out_split(X, y, seed)
            weights = np.random.RandomState(seed).uniform(0.1, 2.0, len(y_train))
            X_new = np.vstack([X_new, X_new - 2])
            for params, sample_weight in (({}, None), ({"max_depth": 2}, weights),
                                          (PRESET, None)):
                estimator = KavroTreeClassifier(**params).fit(X_train, y_train, sample_weight)
                case = "seed %d, %r" % (seed, params)
                leaves = estimator.apply(X_new)
                at_leaf = estimator.apply(X_train)[:, None] == leaves[None, :]
                w = np.ones(len(y_train)) if sample_weight is None else sample_weight
                by_class = np.array([[np.sum(w * at_leaf[:, i] * (y_train == c))
                                      for c in estimator.classes_] for i in range(len(leaves))])
                proba = estimator.predict_proba(X_new)
                np.testing.assert_allclose(proba, by_class / by_class.sum(axis=1)[:, None],
                                           rtol=1e-12, err_msg=case)
                np.testing.assert_allclose(proba.sum(axis=1), 1.0, err_msg=case)
                with np.errstate(divide="ignore"):
                    np.testing.assert_array_equal(estimator.predict_log_proba(X_new),
                                                  np.log(proba), case)
                np.testing.assert_array_equal(estimator.predict(X_new),
                                              estimator.classes_.take(np.argmax(proba, axis=1)),
                                              case)

    def test_gathered_shares_are_the_leaves_rows_of_proba(self):
        """predict_proba, gathered natively as the rows are walked, against
        tree_.proba's rows taken at apply's leaves: the same bits for every
        layout of X (in place or converted, on the pool or not) and both
        missing_child modes, and apply's error where apply fails."""
        rng = np.random.RandomState(8)
        X = rng.randint(0, 6, size=(400, 3)).astype(np.float32)
        y = rng.randint(0, 3, size=400)
        X_new = rng.randint(-2, 8, size=(3000, 3)).astype(np.float32)
        X_new[::7, 1] = np.nan
        for params in (PRESET, {}, {"max_depth": 3}):
            for missing_child in ("follow", "raise"):
                estimator = KavroTreeClassifier(missing_child=missing_child, **params).fit(X, y)
                for rows in (X_new, X_new[:5], X_new.astype(np.float64), np.asfortranarray(X_new),
                             X_new[:40].tolist()):
                    case = "%r, %s, %s" % (params, missing_child, type(rows).__name__)
                    try:
                        leaves = estimator.apply(rows)
                    except ValueError as error:
                        with self.assertRaises(ValueError) as raised:
                            estimator.predict_proba(rows)
                        self.assertEqual(str(raised.exception), str(error), case)
                        continue
                    proba = estimator.predict_proba(rows)
                    self.assertEqual(proba.dtype, np.float64, case)
                    self.assertEqual(proba.tobytes(), estimator.tree_.proba[leaves].tobytes(), case)

    def test_many_classes(self):
        rng = np.random.RandomState(4)
        X = rng.randint(0, 40, size=(3000, 3)).astype(np.float64)
        y = rng.randint(0, 300, size=3000) * 7 - 1000
        X_new = rng.randint(-5, 45, size=(2000, 3)).astype(np.float64)
        for max_depth in (None, 6):
            estimator = KavroTreeClassifier(max_depth=max_depth).fit(X, y)
            value = estimator.tree_.value[estimator.apply(X_new), 0]
            proba = estimator.predict_proba(X_new)
            np.testing.assert_array_equal(proba, value / value.sum(axis=1)[:, None])
            self.assertEqual(estimator.predict(X_new).tolist(),
                             estimator.classes_[np.argmax(value, axis=1)].tolist())


@unittest.skipIf(np is None, SKIP)
class FittedTreeTest(unittest.TestCase):

    def test_importances_of_a_hand_computed_tree(self):
        from sklearn.tree import DecisionTreeClassifier
        estimator = KavroTreeClassifier(**PRESET).fit(IMPORTANCE_X, IMPORTANCE_Y)
        tree = estimator.tree_
        self.assertEqual(tree.children_left.tolist(), [1, 2, -1, -1, -1, -1])
        self.assertEqual(tree.children_right.tolist(), [4, 3, -1, -1, 5, -1])
        self.assertEqual(tree.feature.tolist(), [0, 1, -2, -2, 0, -2])
        self.assertEqual(tree.value[:, 0].tolist(), [[2, 2, 4], [2, 2, 0], [2, 0, 0],
                                                     [0, 2, 0], [0, 0, 4], [0, 0, 4]])
        importances = estimator.feature_importances_
        self.assertEqual(importances.dtype, np.float64)
        np.testing.assert_allclose(importances, [0.6, 0.4, 0.0], rtol=0, atol=1e-15)
        # scikit-learn's tree makes the same splits and reports the same figures.
        theirs = DecisionTreeClassifier(random_state=0).fit(IMPORTANCE_X, IMPORTANCE_Y)
        np.testing.assert_allclose(importances, theirs.feature_importances_, rtol=0, atol=1e-15)
        self.assertEqual((estimator.get_depth(), estimator.get_n_leaves()), (2, 3))
        # A single leaf: no split, all zero (not NaN).
        single = KavroTreeClassifier(max_depth=1, min_samples_split=9).fit(IMPORTANCE_X,
                                                                          IMPORTANCE_Y)
        self.assertEqual(single.feature_importances_.tolist(), [0.0, 0.0, 0.0])

    def test_splits_that_send_nothing_left_bring_nothing(self):
        """Impure nodes whose split sent nothing left (identical rows of
        different labels): no decrease, whatever the node after them holds."""
        cases = [
            ([[1, 0]] * 4, [0, 1, 0, 1], [0.0, 0.0]),
            # Root x1 < 1 (8 rows, Gini 1/2; children 2 pure, 6 of 2:4) decreases
            # 4 - 6 * 4/9 = 4/3; its right child x0 < 1 (2 pure, 4 of 2:2)
            # 8/3 - 4 * 1/2 = 2/3; below it the 4 identical rows [1, 2] split
            # nothing left, bringing 0. Normalised: x0 1/3, x1 2/3.
            ([[0, 0]] * 2 + [[0, 1]] * 2 + [[1, 2]] * 4, [0, 0, 1, 1, 0, 1, 0, 1],
             [1.0 / 3, 2.0 / 3]),
        ]
        for X, y, expected in cases:
            estimator = KavroTreeClassifier(**PRESET).fit(X, y)
            tree = estimator.tree_
            self.assertTrue(np.any((tree.feature >= 0) & (tree.children_left < 0)), X)
            np.testing.assert_allclose(estimator.feature_importances_, expected,
                                       rtol=0, atol=1e-15, err_msg=str(X))

    def test_apply_decision_path_score(self):
        estimator = KavroTreeClassifier(**PRESET).fit(IMPORTANCE_X, IMPORTANCE_Y)
        rows = [[0, 0, 0], [0, 5, 0], [7, 0, 0]]
        self.assertEqual(estimator.apply(rows).tolist(), [2, 3, 5])
        self.assertEqual(estimator.decision_path(rows).toarray().tolist(),
                         [[1, 1, 1, 0, 0, 0], [1, 1, 0, 1, 0, 0], [1, 0, 0, 0, 1, 1]])
        self.assertEqual(estimator.score(rows, ["A", "B", "B"]), 2.0 / 3)
        # The tree view of the estimator walks to the same leaves.
        self.assertEqual(kavro_tree.Tree(estimator).apply(rows, "follow").tolist(), [2, 3, 5])
        # Under a depth limit the lone right child 5 is made at the limit's
        # level; it is still one edge below its parent.
        limited = KavroTreeClassifier(max_depth=6, **PRESET).fit(IMPORTANCE_X, IMPORTANCE_Y)
        self.assertEqual(np.asarray(limited.tree_.core.depth).tolist(), [0, 1, 2, 2, 1, 6])
        self.assertEqual(limited.tree_.depth.tolist(), [0, 1, 2, 2, 1, 2])
        self.assertEqual(limited.get_depth(), 2)
        view = kavro_tree.Tree(limited)
        self.assertEqual(view.decision_path(rows, "follow").toarray().tolist(),
                         limited.decision_path(rows).toarray().tolist())

    def test_scikit_learns_tree_attributes(self):
        """tree_ carries what scikit-learn's Tree carries, with its dtypes and
        shapes; the columns are views of the native tree's buffers."""
        X, y, weights = untied(0)
        estimator = KavroTreeClassifier(max_depth=4).fit(X, np.array(["a", "b", "c"])[y],
                                                         sample_weight=weights)
        tree = estimator.tree_
        n = tree.node_count
        self.assertEqual((tree.capacity, tree.n_outputs, tree.max_n_classes, tree.n_features),
                         (n, 1, 3, 4))
        self.assertEqual(tree.n_classes.tolist(), [3])
        expected = {"children_left": (np.int64, (n,)), "children_right": (np.int64, (n,)),
                    "feature": (np.int64, (n,)), "threshold": (np.float64, (n,)),
                    "impurity": (np.float64, (n,)), "n_node_samples": (np.int64, (n,)),
                    "weighted_n_node_samples": (np.float64, (n,)),
                    "value": (np.float64, (n, 1, 3)), "depth": (np.int64, (n,)),
                    "split_cost": (np.float32, (n,))}
        for name, (dtype, shape) in expected.items():
            column = getattr(tree, name)
            self.assertEqual((column.dtype, column.shape), (np.dtype(dtype), shape), name)
        leaves = is_leaf(tree)
        self.assertTrue((tree.feature[leaves] == -2).all())
        self.assertTrue((tree.threshold[leaves] == -2).all())
        self.assertEqual(tree.max_depth, tree.depth.max())
        self.assertEqual(tree.max_depth, estimator.get_depth())
        self.assertEqual(int(leaves.sum()), estimator.get_n_leaves())
        np.testing.assert_allclose(tree.value[:, 0].sum(axis=1), tree.weighted_n_node_samples)
        self.assertIsNotNone(np.asarray(tree.core.value).base)  # no copy of the counts
        np.testing.assert_array_equal(tree.compute_feature_importances(),
                                      estimator.feature_importances_)
        raw = tree.compute_feature_importances(normalize=False)
        np.testing.assert_allclose(raw / raw.sum(), estimator.feature_importances_)

    def test_scikit_learns_exporters_read_our_tree(self):
        """scikit-learn's export_text, export_graphviz and plot_tree run on
        the estimator and show its splits and weights."""
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import pyplot
        from sklearn.tree import export_graphviz, export_text, plot_tree
        X, y = load_dataset("iris")
        estimator = KavroTreeClassifier(max_depth=2).fit(X, y)
        tree = estimator.tree_
        inner = np.flatnonzero(tree.feature >= 0)
        text = export_text(estimator, decimals=3)
        dot = export_graphviz(estimator, class_names=True, precision=3)
        figure = pyplot.figure()
        try:
            shown = "\n".join(a.get_text() for a in plot_tree(estimator, precision=3))
        finally:
            pyplot.close(figure)
        for node in inner:
            split = "feature_%d <= %.3f" % (tree.feature[node], tree.threshold[node])
            self.assertIn(split, text)
            split = "x[%d] <= %s" % (tree.feature[node], round(tree.threshold[node], 3))
            self.assertIn(split, dot)
            self.assertIn(split, shown)
        self.assertIn("samples = 150", dot)
        self.assertIn("value = [50, 50, 50]", dot)
        self.assertIn("class = y[0]", dot)
        self.assertEqual(dot.count("label="), tree.node_count + 2)  # and the root's edges

    def test_kavro_tree_exporters_take_the_estimator(self):
        import pandas as pd
        X, y = load_dataset("iris")
        frame = pd.DataFrame(X, columns=["sepal_l", "sepal_w", "petal_l", "petal_w"])
        names = np.array(["setosa", "versicolor", "virginica"])
        estimator = KavroTreeClassifier(max_depth=2).fit(frame, names[y])
        text = kavro_tree.export_text(estimator)
        self.assertEqual(text.splitlines()[0],
                         "root  (samples 150, counts {setosa: 50, versicolor: 50, virginica: 50})")
        self.assertIn("petal_w < 1.8: label versicolor", text)
        view = kavro_tree.Tree(estimator)
        self.assertEqual(kavro_tree.export_text(view), text)
        dot = kavro_tree.export_graphviz(estimator, class_names=True)
        self.assertIn("label y[1]", dot)
        self.assertIn("petal_w < 1.8", dot)
        # Weights show as weights.
        weighted = KavroTreeClassifier(max_depth=1).fit(X, y, sample_weight=np.full(150, 0.5))
        self.assertIn("counts {0: 25, 1: 25, 2: 25}", kavro_tree.export_text(weighted))
        weighted = KavroTreeClassifier(max_depth=1).fit(X, y, sample_weight=np.full(150, 0.25))
        self.assertIn("counts {0: 12.5, 1: 12.5, 2: 12.5}", kavro_tree.export_text(weighted))


@unittest.skipIf(np is None, SKIP)
class PersistenceTest(unittest.TestCase):

    def check_same(self, loaded, estimator, X, case):
        for name in ("children_left", "children_right", "feature", "threshold", "value",
                     "impurity", "weighted_n_node_samples", "n_node_samples", "split_cost"):
            np.testing.assert_array_equal(getattr(loaded.tree_, name),
                                          getattr(estimator.tree_, name), case)
        for method in ("predict", "predict_proba", "apply"):
            np.testing.assert_array_equal(getattr(loaded, method)(X),
                                          getattr(estimator, method)(X), case)
        np.testing.assert_array_equal(loaded.feature_importances_,
                                      estimator.feature_importances_, case)
        self.assertEqual(loaded.get_params(), estimator.get_params(), case)

    def test_pickle_joblib_copy(self):
        import copy
        import joblib
        X, y = synthetic(5)
        weights = np.random.RandomState(0).uniform(0.5, 1.5, len(y))
        for params in ({"max_features": 3, "random_state": 1}, PRESET):
            estimator = KavroTreeClassifier(**params).fit(X, np.array(["x", "y", "z"])[y],
                                                          sample_weight=weights)
            X_new = np.vstack([X, X - 2])
            for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
                data = pickle.dumps(estimator, protocol)
                self.check_same(pickle.loads(data), estimator, X_new, "protocol %d" % protocol)
            self.check_same(copy.deepcopy(estimator), estimator, X_new, "deepcopy")
            folder = tempfile.mkdtemp()
            try:
                path = os.path.join(folder, "estimator.joblib")
                joblib.dump(estimator, path)
                self.check_same(joblib.load(path), estimator, X_new, "joblib")
            finally:
                shutil.rmtree(folder)
        unfitted = pickle.loads(pickle.dumps(KavroTreeClassifier(max_depth=3)))
        self.assertEqual(unfitted.get_params()["max_depth"], 3)

    def test_clone_and_params(self):
        from sklearn.base import clone
        from sklearn.tree import DecisionTreeClassifier
        ours = KavroTreeClassifier().get_params()
        theirs = DecisionTreeClassifier().get_params()
        self.assertEqual(ours, dict(theirs, missing_child="follow"))
        estimator = KavroTreeClassifier(max_depth=4, missing_child="raise")
        X, y = synthetic(0)
        estimator.fit(X, y)
        copy_ = clone(estimator)
        self.assertEqual(copy_.get_params(), estimator.get_params())
        self.assertFalse(hasattr(copy_, "tree_"))
        self.assertIs(copy_.set_params(max_depth=None), copy_)
        self.assertEqual(copy_.fit(X, y).tree_.core.params["max_depth"], 0)


@unittest.skipIf(np is None, SKIP)
class ToolsTest(unittest.TestCase):
    """scikit-learn's tools on the bundled data."""

    @classmethod
    def setUpClass(cls):
        cls.X, cls.y = load_dataset("breast_cancer")
        cls.X_wine, cls.y_wine = load_dataset("wine_data")

    def test_held_out_accuracy_close_to_scikit_learns(self):
        """Mean held-out accuracy over random splits within a loose margin of
        DecisionTreeClassifier's with the same parameters."""
        from sklearn.tree import DecisionTreeClassifier
        for name in ("breast_cancer", "wine_data", "iris", "digits"):
            X, y = load_dataset(name)
            for params in ({}, {"max_depth": 4}, {"min_samples_leaf": 5},
                           {"criterion": "entropy", "max_leaf_nodes": 20}):
                ours, theirs = [], []
                for seed in range(5):
                    X_train, y_train, X_test, y_test = held_out_split(X, y, seed)
                    ours.append(KavroTreeClassifier(**params).fit(X_train, y_train)
                                .score(X_test, y_test))
                    theirs.append(DecisionTreeClassifier(random_state=seed, **params)
                                  .fit(X_train, y_train).score(X_test, y_test))
                self.assertGreater(np.mean(ours), np.mean(theirs) - 0.04, (name, params))

    def test_cross_val_score_on_stratified_folds(self):
        from sklearn.model_selection import StratifiedKFold, cross_val_score
        scores = cross_val_score(KavroTreeClassifier(max_depth=4), self.X, self.y, cv=5)
        expected = [KavroTreeClassifier(max_depth=4).fit(self.X[train], self.y[train])
                    .score(self.X[test], self.y[test])
                    for train, test in StratifiedKFold(5).split(self.X, self.y)]
        self.assertEqual(scores.tolist(), expected)

    def test_grid_search_over_the_parameters_with_two_jobs(self):
        from sklearn.model_selection import GridSearchCV
        grid = {"max_depth": [1, 3, None], "criterion": ["gini", "log_loss"],
                "min_samples_leaf": [1, 0.02], "max_features": [None, "sqrt"],
                "random_state": [0], "class_weight": [None, "balanced"]}
        searches = [GridSearchCV(KavroTreeClassifier(), grid, cv=3, n_jobs=n_jobs,
                                 error_score="raise").fit(self.X, self.y)
                    for n_jobs in (1, 2)]
        for key in ("mean_test_score", "split0_test_score", "rank_test_score"):
            self.assertEqual(searches[0].cv_results_[key].tolist(),
                             searches[1].cv_results_[key].tolist(), key)
        self.assertEqual(len(searches[0].cv_results_["mean_test_score"]), 48)
        self.assertEqual(searches[0].best_params_, searches[1].best_params_)
        self.assertGreater(searches[0].best_score_, 0.9)

    def test_adaboost_weighs_the_rows(self):
        """AdaBoost fits stumps on reweighted rows: with the estimator, the
        same ensemble as with scikit-learn's stumps where the splits agree."""
        from sklearn.ensemble import AdaBoostClassifier
        from sklearn.tree import DecisionTreeClassifier
        X, y, _ = untied(3, n=400)
        ours = AdaBoostClassifier(KavroTreeClassifier(max_depth=1), n_estimators=20,
                                  algorithm="SAMME", random_state=0).fit(X, y)
        theirs = AdaBoostClassifier(DecisionTreeClassifier(max_depth=1), n_estimators=20,
                                    algorithm="SAMME", random_state=0).fit(X, y)
        np.testing.assert_allclose(ours.estimator_weights_, theirs.estimator_weights_,
                                   rtol=1e-9)
        np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
        self.assertGreater(len(set(e.tree_.feature[0] for e in ours.estimators_)), 1)
        real = AdaBoostClassifier(KavroTreeClassifier(max_depth=2), n_estimators=10,
                                  random_state=0).fit(self.X, self.y)
        self.assertGreater(real.score(self.X, self.y), 0.95)

    def test_pipeline_with_a_scaler(self):
        from sklearn.pipeline import make_pipeline
        from sklearn.preprocessing import StandardScaler
        pipeline = make_pipeline(StandardScaler(), KavroTreeClassifier(max_depth=5))
        pipeline.fit(self.X, self.y)
        scaled = StandardScaler().fit(self.X).transform(self.X)
        alone = KavroTreeClassifier(max_depth=5).fit(scaled, self.y)
        self.assertEqual(pipeline.predict(self.X).tolist(), alone.predict(scaled).tolist())
        self.assertGreater(pipeline.score(self.X, self.y), 0.95)

    def test_bagging(self):
        from sklearn.ensemble import BaggingClassifier
        bagging = BaggingClassifier(KavroTreeClassifier(), n_estimators=8, random_state=0)
        bagging.fit(self.X_wine, self.y_wine)
        proba = bagging.predict_proba(self.X_wine)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
        self.assertGreater(bagging.score(self.X_wine, self.y_wine), 0.9)
        self.assertEqual(len(bagging.estimators_), 8)

    def test_calibration(self):
        from sklearn.calibration import CalibratedClassifierCV
        calibrated = CalibratedClassifierCV(KavroTreeClassifier(max_depth=3), cv=3)
        calibrated.fit(self.X, self.y)
        proba = calibrated.predict_proba(self.X)
        self.assertEqual(proba.shape, (len(self.y), 2))
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
        self.assertGreater(calibrated.score(self.X, self.y), 0.9)

    def test_permutation_importance(self):
        from sklearn.inspection import permutation_importance
        estimator = KavroTreeClassifier(max_depth=2).fit(self.X_wine, self.y_wine)
        result = permutation_importance(estimator, self.X_wine, self.y_wine, n_repeats=3,
                                        random_state=0)
        used = np.unique(estimator.tree_.feature[estimator.tree_.feature >= 0])
        unused = np.setdiff1d(np.arange(self.X_wine.shape[1]), used)
        # Shuffling a feature that no split tests changes no prediction.
        self.assertEqual(result.importances[unused].tolist(),
                         np.zeros((len(unused), 3)).tolist())
        self.assertGreater(result.importances_mean[used].max(), 0.1)

    def test_roc_auc_from_probabilities(self):
        from sklearn.metrics import roc_auc_score
        X_train, y_train, X_test, y_test = held_out_split(self.X, self.y, 0)
        estimator = KavroTreeClassifier(max_depth=4).fit(X_train, y_train)
        self.assertGreater(roc_auc_score(y_test, estimator.predict_proba(X_test)[:, 1]), 0.85)


if __name__ == "__main__":
    with warnings.catch_warnings():
        unittest.main(verbosity=2, argv=sys.argv[:1] + sys.argv[1:])
