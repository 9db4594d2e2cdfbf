"""KavroTreeClassifier: the class's trees and labels through scikit-learn's
interface, probabilities, importances, and scikit-learn's tools on the bundled
data.

The strongest tests are differential: the estimator against the class it is
built on (KavroDecisionTree(max_depth + 1) fitted on the same rows), on real
and synthetic data and many seeds.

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

try:
    import numpy as np
    import sklearn  # noqa: F401
    from kavro_tree import KavroTreeClassifier
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    np = None

SKIP = "numpy and scikit-learn are not installed for this interpreter"


def synthetic(seed, n=400, n_features=5, n_classes=3):
    """Rows with repeated values and ties (values on a coarse grid), labels
    partly learnable and partly noise."""
    rng = np.random.RandomState(seed)
    X = rng.randint(0, 6, size=(n, n_features)).astype(np.float64) / 2
    y = (X[:, 0] + X[:, 1] > 2.5).astype(np.int64) + (X[:, 2] > 1.5)
    noisy = rng.rand(n) < 0.2
    y[noisy] = rng.randint(0, n_classes, size=noisy.sum())
    return X, y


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


def follow_walk(tree, row):
    """The plain reference of missing_child="follow": the leaf a row reaches
    when a node without a left child sends every row right."""
    node = 0
    while not tree.is_leaf[node]:
        value = float(np.float32(row[tree.feature[node]]))  # the class's single precision
        left = tree.children_left[node]
        node = left if value < tree.threshold[node] and left >= 0 else tree.children_right[node]
    return node


def our_depth(max_depth):
    return 0 if max_depth is None else max_depth + 1


def held_out_split(X, y, seed):
    rng = np.random.RandomState(seed)
    order = rng.permutation(len(y))
    cut = len(y) * 3 // 4
    return X[order[:cut]], y[order[:cut]], X[order[cut:]], y[order[cut:]]


# The importance fixture: the tree is
#   node 0: x0 < 1 (8 rows: 2 A, 2 B, 4 C; Gini 1 - (1/16 + 1/16 + 1/4) = 0.625)
#     node 1: x1 < 1 (2 A, 2 B; Gini 0.5)
#       node 2: leaf A (2 rows)   node 3: leaf B (2 rows)
#     node 4: x0 < 1 (4 C: pure, still split; the earliest row's x0, 1, is the
#             smallest, so nothing goes left)
#       node 5: leaf C (4 rows)
# Decreases: node 0: 8 * 0.625 - 4 * 0.5 - 4 * 0 = 3 (x0); node 1:
# 4 * 0.5 = 2 (x1); node 4 sends nothing left: 0. Normalised: 0.6, 0.4, 0.
# (x2 is one value throughout: no split of it sends anything left.)
IMPORTANCE_X = [[0, 0, 3], [0, 0, 3], [0, 1, 3], [0, 1, 3],
                [1, 0, 3], [1, 0, 3], [1, 1, 3], [1, 1, 3]]
IMPORTANCE_Y = ["A", "A", "B", "B", "C", "C", "C", "C"]


@unittest.skipIf(np is None, SKIP)
class SameTreeAsTheClassTest(unittest.TestCase):
    """The estimator labels every row that the class labels, with the class's
    label; "follow" labels the others too."""

    def compare(self, X, y, X_new, max_depth, case):
        model = KavroDecisionTree(our_depth(max_depth))
        model.fit(X, y)
        expected = class_labels(model, X_new)
        estimator = KavroTreeClassifier(max_depth=max_depth).fit(X, y)
        predicted = estimator.predict(X_new)
        self.assertEqual(predicted.dtype, estimator.classes_.dtype, case)
        labelled = [i for i, label in enumerate(expected) if label is not None]
        self.assertEqual(predicted[labelled].tolist(), [expected[i] for i in labelled], case)
        unlabelled = [i for i, label in enumerate(expected) if label is None]
        with np.errstate(over="ignore"):
            leaves = [follow_walk(estimator.tree_, X_new[i]) for i in unlabelled]
        self.assertEqual(predicted[unlabelled].tolist(),
                         estimator.classes_[estimator.tree_.label[leaves]].tolist(), case)
        # The class's model inside the estimator is the class's tree on ranks.
        self.assertEqual(estimator.classes_.take(estimator.model_.predict(X)).tolist(),
                         model.predict(X), case)
        return len(expected) - len(labelled)

    def test_synthetic_sets_many_seeds(self):
        unlabelled = 0
        for seed in range(40):
            X, y = synthetic(seed)
            X_train, y_train, X_new, _ = held_out_split(X, y, seed)
            # Values beyond the training range reach the splits that sent nothing left.
            X_new = np.vstack([X_new, X_new - 1.5, X_new + 1.5])
            for max_depth in (None, 0, 1, 3, 7):
                unlabelled += self.compare(X_train, y_train, X_new, max_depth,
                                           "seed %d, max_depth %s" % (seed, max_depth))
        self.assertGreater(unlabelled, 0)  # "follow" had rows of its own to label

    def test_bundled_data_random_splits(self):
        unlabelled = 0
        for name in ("breast_cancer", "wine_data", "iris", "digits"):
            X, y = load_dataset(name)
            for seed in range(6):
                X_train, y_train, X_new, _ = held_out_split(X, y, seed)
                for max_depth in (None, 7):
                    unlabelled += self.compare(X_train, y_train, X_new, max_depth,
                                               "%s, seed %d, max_depth %s" % (name, seed, max_depth))
        self.assertGreater(unlabelled, 0)

    def test_labels_of_every_kind_come_back_as_given(self):
        X, y = synthetic(1)
        model = KavroDecisionTree(0)
        model.fit(X, y)
        ranks = np.array(model.predict(X))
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
        # Booleans: two classes, False first.
        binary = y > 0
        model.fit(X, binary.astype(np.int64))
        estimator = KavroTreeClassifier().fit(X, binary)
        self.assertEqual(estimator.predict(X).tolist(), [bool(v) for v in model.predict(X)])

    def test_more_classes_and_class_mixes_than_a_byte_holds(self):
        rng = np.random.RandomState(4)
        X = rng.randint(0, 40, size=(3000, 3)).astype(np.float64)
        y = rng.randint(0, 300, size=3000) * 7 - 1000
        X_new = rng.randint(-5, 45, size=(2000, 3)).astype(np.float64)
        for max_depth in (None, 6):
            self.compare(X, y, X_new, max_depth, "300 classes, max_depth %s" % max_depth)
            estimator = KavroTreeClassifier(max_depth=max_depth).fit(X, y)
            proba = estimator.predict_proba(X_new)
            leaves = estimator.apply(X_new)
            value = estimator.tree_.value[leaves]
            np.testing.assert_array_equal(proba, value / value.sum(axis=1)[:, None])
        self.assertGreater(len(estimator._class_mixes()[0]), 256)

    def test_more_class_mixes_than_a_byte_holds_among_few_classes(self):
        """Three classes and some 450 distinct mixes in the leaves: the mix
        numbers that predict_proba decodes go beyond a byte while the labels
        stay within one."""
        rng = np.random.RandomState(0)
        X = rng.randint(0, 12, (20000, 3)).astype(np.float32)
        y = rng.randint(0, 3, 20000)
        estimator = KavroTreeClassifier().fit(X, y)
        self.assertGreater(len(estimator._class_mixes()[0]), 256)
        X_new = rng.randint(-1, 13, (5000, 3)).astype(np.float32)
        value = estimator.tree_.value[estimator.apply(X_new)]
        np.testing.assert_array_equal(estimator.predict_proba(X_new),
                                      value / value.sum(axis=1)[:, None])

    def test_strings_in_their_own_order(self):
        """A tie among the most frequent labels goes to the smallest in
        classes_' order: for strings, the first in sorted order ("B" < "a")."""
        X = [[0.0], [0.0], [0.0], [0.0]]
        for labels, winner in ((["a", "B", "a", "B"], "B"), (["b", "a", "a", "b"], "a")):
            estimator = KavroTreeClassifier().fit(X, labels)
            self.assertEqual(estimator.predict([[0.0]]).tolist(), [winner], labels)

    def test_max_depth_maps_to_the_class(self):
        X, y = synthetic(3, n=300)
        for max_depth in (None, 0, 1, 2, 5):
            estimator = KavroTreeClassifier(max_depth=max_depth).fit(X, y)
            self.assertEqual(estimator.tree_.depth_limit, our_depth(max_depth))
            if max_depth is not None:
                self.assertLessEqual(estimator.get_depth(), max_depth)
        self.assertEqual(KavroTreeClassifier(max_depth=0).fit(X, y).get_n_leaves(), 1)
        self.assertEqual(KavroTreeClassifier(max_depth=2).fit(X, y).get_depth(), 2)

    def test_invalid_parameters_are_refused_at_fit(self):
        X, y = synthetic(0, n=20)
        for params in ({"max_depth": -1}, {"max_depth": 1.5}, {"max_depth": "3"},
                       {"max_depth": 2 ** 64 - 1}, {"missing_child": "skip"},
                       {"missing_child": None}):
            estimator = KavroTreeClassifier(**params)
            with self.assertRaises(ValueError) as raised:
                estimator.fit(X, y)
            self.assertIn("parameter of KavroTreeClassifier must be", str(raised.exception))
        KavroTreeClassifier(max_depth=np.int64(3)).fit(X, y)


@unittest.skipIf(np is None, SKIP)
class InputsTest(unittest.TestCase):

    def test_float64_is_rounded_as_the_class_rounds(self):
        """Awkward values: halfway and near-halfway between float32 neighbours,
        beyond float32's range (infinities, as the class makes them), below its
        smallest subnormal, NaN, -0.0. The estimator on float64 must grow the
        tree of the class on the same values as Python floats, and of the
        estimator on the values rounded by numpy."""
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
        self.assertTrue(np.isinf(X32[X == 1e300]).all())
        model = KavroDecisionTree(0)
        model.fit(X.tolist(), y.tolist())
        from64 = KavroTreeClassifier().fit(X, y)
        from32 = KavroTreeClassifier().fit(X32, y)
        state = model.__reduce__()[2]
        self.assertEqual(from64.model_.__reduce__()[2], state)
        self.assertEqual(from32.model_.__reduce__()[2], state)
        query = rng.choice(awkward, size=(400, 3))
        with np.errstate(over="ignore"):
            query32 = query.astype(np.float32)
        self.assertEqual(from64.predict(query).tolist(), from32.predict(query32).tolist())
        labels = class_labels(model, query.tolist())
        labelled = [i for i, label in enumerate(labels) if label is not None]
        self.assertEqual(from64.predict(query)[labelled].tolist(), [labels[i] for i in labelled])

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
                self.assertEqual(estimator.tree_.threshold.tolist(),
                                 (reference.tree_.threshold * np.where(
                                     reference.tree_.is_leaf, 1, scale)).tolist(), case)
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
        estimator = KavroTreeClassifier().fit(X, [0, 0, 0, 1, 1, 1])
        self.assertEqual(estimator.predict([[np.nan], [np.inf], [-np.inf], [2.9]]).tolist(),
                         [1, 1, 0, 0])

    def test_signalling_nan_values(self):
        """float32 rows are used as they are, signalling NaNs too, which the
        tree then holds as thresholds: no floating-point exception where numpy
        is told to raise on invalid operations."""
        snan = np.array([0x7f800001, 0xff812345], dtype=np.uint32).view(np.float32)
        X = np.array([[snan[0], 1.0], [snan[0], 1.0], [snan[1], 2.0], [snan[1], 2.0]],
                     dtype=np.float32)
        with np.errstate(all="raise"):
            estimator = KavroTreeClassifier().fit(X, [0, 1, 0, 1])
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


@unittest.skipIf(np is None, SKIP)
class MissingChildTest(unittest.TestCase):
    # Three rows of one label still split (3 samples); every candidate costs 0,
    # the earliest row's value 0.0 wins, and nothing is below it.
    X = [[0.0], [1.0], [2.0]]
    y = [5, 5, 5]
    query = [[0.5], [-1.0], [3.0]]

    def test_raise_keeps_the_class_exception(self):
        model = KavroDecisionTree(0)
        model.fit(self.X, self.y)
        with self.assertRaises(ValueError) as expected:
            model.predict(self.query)
        estimator = KavroTreeClassifier(missing_child="raise").fit(self.X, self.y)
        for call in (estimator.predict, estimator.predict_proba, estimator.apply,
                     estimator.decision_path):
            with self.assertRaises(ValueError) as raised:
                call(self.query)
            self.assertEqual(str(raised.exception), str(expected.exception))
            self.assertEqual(type(raised.exception), type(expected.exception))

    def test_follow_goes_to_the_child_the_node_has(self):
        estimator = KavroTreeClassifier().fit(self.X, self.y)
        tree = estimator.tree_
        self.assertEqual((tree.children_left[0], tree.children_right[0]), (-1, 1))
        self.assertEqual(estimator.predict(self.query).tolist(), [5, 5, 5])
        self.assertEqual(estimator.apply(self.query).tolist(), [1, 1, 1])
        self.assertEqual(estimator.decision_path(self.query).toarray().tolist(), [[1, 1]] * 3)
        self.assertEqual(estimator.predict_proba(self.query).tolist(), [[1.0]] * 3)
        # set_params switches the behaviour of a fitted estimator.
        estimator.set_params(missing_child="raise")
        self.assertRaises(ValueError, estimator.predict, self.query)


@unittest.skipIf(np is None, SKIP)
class ProbabilityTest(unittest.TestCase):

    def test_predict_is_the_leaf_label_probabilities_the_counts(self):
        """Two rows of distinct labels make a leaf (fewer than 3 rows): its
        label is its first row's, 7, while the shares tie, so argmax gives
        classes_[0], 3."""
        estimator = KavroTreeClassifier().fit([[0.0], [1.0]], [7, 3])
        self.assertEqual(estimator.predict([[5.0]]).tolist(), [7])
        self.assertEqual(estimator.predict_proba([[5.0]]).tolist(), [[0.5, 0.5]])
        self.assertEqual(estimator.classes_[np.argmax(estimator.predict_proba([[5.0]]))], 3)

    def test_shares_of_the_training_rows_in_each_leaf(self):
        for seed in range(10):
            X, y = synthetic(seed, n_classes=4)
            X_train, y_train, X_new, _ = held_out_split(X, y, seed)
            X_new = np.vstack([X_new, X_new - 2])
            for max_depth in (None, 2):
                estimator = KavroTreeClassifier(max_depth=max_depth).fit(X_train, y_train)
                case = "seed %d, max_depth %s" % (seed, max_depth)
                leaves = estimator.apply(X_new)
                counts = np.array([[np.sum((estimator.apply(X_train) == leaf) & (y_train == c))
                                    for c in estimator.classes_] for leaf in leaves])
                proba = estimator.predict_proba(X_new)
                np.testing.assert_array_equal(proba, counts / counts.sum(axis=1)[:, None], case)
                np.testing.assert_allclose(proba.sum(axis=1), 1.0, err_msg=case)
                with np.errstate(divide="ignore"):
                    np.testing.assert_array_equal(estimator.predict_log_proba(X_new),
                                                  np.log(proba), case)
                # Where predict and argmax differ, no class has two rows in the leaf.
                differ = estimator.classes_.take(np.argmax(proba, axis=1)) != estimator.predict(X_new)
                self.assertTrue((counts[differ] <= 1).all(), case)


@unittest.skipIf(np is None, SKIP)
class FittedTreeTest(unittest.TestCase):

    def test_importances_of_a_hand_computed_tree(self):
        from sklearn.tree import DecisionTreeClassifier
        estimator = KavroTreeClassifier().fit(IMPORTANCE_X, IMPORTANCE_Y)
        tree = estimator.tree_
        self.assertEqual(tree.children_left.tolist(), [1, 2, -1, -1, -1, -1])
        self.assertEqual(tree.children_right.tolist(), [4, 3, -1, -1, 5, -1])
        self.assertEqual(tree.feature.tolist(), [0, 1, -2, -2, 0, -2])
        self.assertEqual(tree.value.tolist(), [[2, 2, 4], [2, 2, 0], [2, 0, 0], [0, 2, 0],
                                               [0, 0, 4], [0, 0, 4]])
        importances = estimator.feature_importances_
        self.assertEqual(importances.dtype, np.float64)
        np.testing.assert_allclose(importances, [0.6, 0.4, 0.0], rtol=0, atol=1e-15)
        # scikit-learn's tree makes the same splits and reports the same figures.
        theirs = DecisionTreeClassifier(random_state=0).fit(IMPORTANCE_X, IMPORTANCE_Y)
        np.testing.assert_allclose(importances, theirs.feature_importances_, rtol=0, atol=1e-15)
        self.assertEqual((estimator.get_depth(), estimator.get_n_leaves()), (2, 3))
        # A single leaf: no split, all zero (not NaN).
        single = KavroTreeClassifier(max_depth=0).fit(IMPORTANCE_X, IMPORTANCE_Y)
        self.assertEqual(single.feature_importances_.tolist(), [0.0, 0.0, 0.0])

    def test_splits_that_send_nothing_left_bring_nothing(self):
        """Impure nodes whose split sent nothing left (identical rows of
        different labels): no decrease, whatever the node after them holds."""
        cases = [
            # One such node, its leaf at the end of the arrays: nothing else splits.
            ([[1, 0]] * 4, [0, 1, 0, 1], [0.0, 0.0]),
            # Root x1 < 1 (8 rows, Gini 1/2; children 2 pure, 6 of 2:4) decreases
            # 4 - 6 * 4/9 = 4/3; its right child x0 < 1 (2 pure, 4 of 2:2)
            # 8/3 - 4 * 1/2 = 2/3; below it the 4 identical rows [1, 2] split
            # nothing left, bringing 0. Normalised: x0 1/3, x1 2/3.
            ([[0, 0]] * 2 + [[0, 1]] * 2 + [[1, 2]] * 4, [0, 0, 1, 1, 0, 1, 0, 1],
             [1.0 / 3, 2.0 / 3]),
        ]
        for X, y, expected in cases:
            estimator = KavroTreeClassifier().fit(X, y)
            tree = estimator.tree_
            self.assertTrue(np.any(~tree.is_leaf & (tree.children_left < 0)), X)
            np.testing.assert_allclose(estimator.feature_importances_, expected,
                                       rtol=0, atol=1e-15, err_msg=str(X))

    def test_apply_decision_path_score(self):
        estimator = KavroTreeClassifier().fit(IMPORTANCE_X, IMPORTANCE_Y)
        rows = [[0, 0, 0], [0, 5, 0], [7, 0, 0]]
        self.assertEqual(estimator.apply(rows).tolist(), [2, 3, 5])
        self.assertEqual(estimator.decision_path(rows).toarray().tolist(),
                         [[1, 1, 1, 0, 0, 0], [1, 1, 0, 1, 0, 0], [1, 0, 0, 0, 1, 1]])
        self.assertEqual(estimator.score(rows, ["A", "B", "B"]), 2.0 / 3)

    def test_importances_against_scikit_learn_on_the_same_splits(self):
        """On iris at depth 2 both trees split the impure nodes alike; ours
        also splits the pure setosa node, which decreases nothing, so the
        importances agree."""
        from sklearn.tree import DecisionTreeClassifier
        X, y = load_dataset("iris")
        ours = KavroTreeClassifier(max_depth=2).fit(X, y)
        theirs = DecisionTreeClassifier(max_depth=2, random_state=0).fit(X, y)
        self.assertEqual(ours.tree_.feature[~ours.tree_.is_leaf].tolist(), [3, 0, 3])
        np.testing.assert_allclose(ours.feature_importances_, theirs.feature_importances_,
                                   rtol=1e-12)


@unittest.skipIf(np is None, SKIP)
class PersistenceTest(unittest.TestCase):

    def check_same(self, loaded, estimator, X, case):
        self.assertIsInstance(loaded.model_, KavroDecisionTree, case)
        self.assertEqual(loaded.model_.__reduce__()[2], estimator.model_.__reduce__()[2], case)
        for method in ("predict", "predict_proba", "apply"):
            np.testing.assert_array_equal(getattr(loaded, method)(X),
                                          getattr(estimator, method)(X), case)
        np.testing.assert_array_equal(loaded.tree_.value, estimator.tree_.value, case)
        np.testing.assert_array_equal(loaded.feature_importances_,
                                      estimator.feature_importances_, case)
        self.assertEqual(loaded.get_params(), estimator.get_params(), case)

    def test_pickle_joblib_copy(self):
        import copy
        import joblib
        X, y = synthetic(5)
        estimator = KavroTreeClassifier(missing_child="follow").fit(X, np.array(["x", "y", "z"])[y])
        X_new = np.vstack([X, X - 2])
        estimator.predict_proba(X_new)  # made on first use: not in the pickle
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

    def test_tampered_counts_are_refused(self):
        """The pickled training rows' counts must be those of the tree: each
        inner node the sum of its children, every node reached, every leaf's
        label the one its counts give. Anything else would make wrong
        probabilities and importances without a word."""
        # The tree: 0 x0 < 1 [4, 4, 2]; 1 x1 < 1 [3, 2, 0]; 2 leaf 0 [2, 0, 0];
        # 3 (nothing left) [1, 2, 0]; 4 leaf 1 [1, 2, 0]; 5 x1 < 1 [1, 2, 2];
        # 6 (nothing left) [1, 2, 0]; 7 leaf 1 [1, 2, 0]; 8 leaf 2 [0, 0, 2].
        X = [[0, 0], [0, 0], [0, 1], [0, 1], [0, 1], [1, 0], [1, 0], [1, 0], [1, 1], [1, 1]]
        estimator = KavroTreeClassifier().fit(X, [0, 0, 1, 1, 0, 1, 1, 0, 2, 2])
        self.assertEqual(estimator.tree_.value.tolist(), [
            [4, 4, 2], [3, 2, 0], [2, 0, 0], [1, 2, 0], [1, 2, 0], [1, 2, 2], [1, 2, 0],
            [1, 2, 0], [0, 0, 2]])
        good = estimator.__getstate__()

        def changed(rows=(), totals=(), classes=None, dtype=None):
            def tamper(state):
                value, samples = state["_tree_statistics"][1:]
                value, samples = value.copy(), samples.copy()
                for node, row in rows:
                    value[node] = row
                for node, total in totals:
                    samples[node] = total
                state["_tree_statistics"] = (
                    state["_tree_statistics"][0] if classes is None else np.array(classes),
                    value if dtype is None else value.astype(dtype), samples)
            return tamper

        def classes_swapped(state):
            classes, value, samples = state["_tree_statistics"]
            state["_tree_statistics"] = (classes, value[:, [1, 0, 2]].copy(), samples)

        def dropped(state):
            del state["_tree_statistics"]

        cases = [
            ("two classes' counts swapped", classes_swapped,
             "leaf 2 is labelled 0, which its training rows' counts [0, 2, 0] do not give"),
            ("leaves of different parents swapped", changed([(2, [0, 0, 2]), (8, [2, 0, 0])]),
             "node 1 holds [3, 2, 0] rows of each class, but its children hold [1, 2, 2] together"),
            ("a leaf zeroed", changed([(8, [0, 0, 0])], [(8, 0)]),
             "node 5 holds [1, 2, 2] rows of each class, but its children hold [1, 2, 0] together"),
            ("a leaf and its part of the counts above zeroed",
             changed([(8, [0, 0, 0]), (5, [1, 2, 0]), (0, [4, 4, 0])], [(8, 0), (5, 3), (0, 8)]),
             "no training row reached node 8"),
            ("a negative count", changed([(8, [-1, 1, 2])]), "node 8 has a negative count"),
            ("a node total", changed(totals=[(0, 11)]), "n_node_samples[0] is 11"),
            ("more rows at the root", changed([(0, [5, 4, 2])], [(0, 11)]),
             "node 0 holds [5, 4, 2] rows of each class, but its children hold [4, 4, 2] together"),
            ("counts of other classes", changed(classes=[0, 1, 3]), "the counts are of classes"),
            ("fractional counts", changed(dtype=np.float64), "integer counts"),
            ("no counts", dropped, "or neither"),
        ]
        for name, tamper, words in cases:
            state = dict(good)
            tamper(state)
            loaded = KavroTreeClassifier.__new__(KavroTreeClassifier)
            with self.assertRaises(ValueError) as raised:
                loaded.__setstate__(state)
            self.assertIn(words, str(raised.exception), name)
        # Through pickle: an untampered state loads, and one tampered fails the load.
        self.assertEqual(pickle.loads(pickle.dumps(estimator)).tree_.value.tolist(),
                         estimator.tree_.value.tolist())
        data = pickle.dumps(estimator, 2)
        count = np.array([0, 0, 2], dtype=np.int64).tobytes()
        self.assertEqual(data.count(count), 1)
        with self.assertRaises(ValueError):
            pickle.loads(data.replace(count, np.array([0, 2, 0], dtype=np.int64).tobytes()))

    def test_clone_and_params(self):
        from sklearn.base import clone
        estimator = KavroTreeClassifier(max_depth=4, missing_child="raise")
        self.assertEqual(estimator.get_params(), {"max_depth": 4, "missing_child": "raise"})
        X, y = synthetic(0)
        estimator.fit(X, y)
        copy_ = clone(estimator)
        self.assertEqual(copy_.get_params(), estimator.get_params())
        self.assertFalse(hasattr(copy_, "tree_"))
        self.assertIs(copy_.set_params(max_depth=None), copy_)
        self.assertEqual(copy_.fit(X, y).tree_.depth_limit, 0)


@unittest.skipIf(np is None, SKIP)
class ToolsTest(unittest.TestCase):
    """scikit-learn's tools on the bundled data."""

    @classmethod
    def setUpClass(cls):
        cls.X, cls.y = load_dataset("breast_cancer")
        cls.X_wine, cls.y_wine = load_dataset("wine_data")

    def test_cross_val_score_on_stratified_folds(self):
        from sklearn.model_selection import StratifiedKFold, cross_val_score
        scores = cross_val_score(KavroTreeClassifier(max_depth=4), self.X, self.y, cv=5)
        expected = []
        for train, test in StratifiedKFold(5).split(self.X, self.y):
            model = KavroDecisionTree(5)
            model.fit(self.X[train], self.y[train])
            labels = class_labels(model, self.X[test])
            estimator = KavroTreeClassifier(max_depth=4).fit(self.X[train], self.y[train])
            expected.append(np.mean(estimator.predict(self.X[test]) == self.y[test]))
            labelled = [i for i, label in enumerate(labels) if label is not None]
            self.assertEqual(estimator.predict(self.X[test][labelled]).tolist(),
                             [labels[i] for i in labelled])
        self.assertEqual(scores.tolist(), expected)
        self.assertTrue(np.isfinite(scores).all())

    def test_grid_search_with_two_jobs(self):
        from sklearn.model_selection import GridSearchCV
        grid = {"max_depth": [1, 3, None]}
        searches = [GridSearchCV(KavroTreeClassifier(), grid, cv=4, n_jobs=n_jobs,
                                 error_score="raise").fit(self.X, self.y)
                    for n_jobs in (1, 2)]
        for key in ("mean_test_score", "split0_test_score", "rank_test_score"):
            self.assertEqual(searches[0].cv_results_[key].tolist(),
                             searches[1].cv_results_[key].tolist(), key)
        self.assertTrue(np.isfinite(searches[1].cv_results_["mean_test_score"]).all())
        self.assertEqual(searches[0].best_params_, searches[1].best_params_)
        self.assertIsInstance(searches[1].best_estimator_.predict(self.X), np.ndarray)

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
        used = np.unique(estimator.tree_.feature[~estimator.tree_.is_leaf])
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
