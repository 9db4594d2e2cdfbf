"""_core.grow_forest and _core.Forest under Python 2.7 and 3 (no numpy): the
forest against the reference forest (tests/oracle/reference_forest.py) bit for
bit, the same forest for every n_jobs, pickles, and the checks of arguments
and saved states."""

import os
import pickle
import random
import signal
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oracle"))

import reference_forest  # noqa: E402
from kavro_tree import _core  # noqa: E402
from suite_helpers import CallWatch  # noqa: E402


def doubles(column):
    data = memoryview(column).tobytes()
    return list(struct.unpack("<%dd" % (len(data) // 8), data))


def int64s(column):
    data = memoryview(column).tobytes()
    return list(struct.unpack("<%dq" % (len(data) // 8), data))


def tree_columns(state):
    """Per tree of a forest's state (docs/dev/state_format.md): its header's
    offset, form byte, counts and where each of its columns begins."""
    state = bytearray(state)
    n_trees, n_features, n_labels = struct.unpack_from("<QQQ", bytes(state), 8)
    means = state[49] == 1
    code = 2 if n_features <= 32767 else 4
    label = 0 if means else 1 if n_labels <= 256 else 4
    trees, at = [], 64
    for _ in range(n_trees):
        form = state[at + 68]
        n, leaves, pure = struct.unpack_from("<QQQ", bytes(state), at + 72)
        inner = n - leaves
        derived, stat = form & 4, 4 if form & 2 else 8
        sizes = [("codes", n * code), ("thresholds", inner * 4),
                 ("costs", (inner + (0 if form & 16 else leaves)) * 4),
                 ("impurities", (n - pure) * 8), ("labels", leaves * label),
                 ("samples", leaves * (4 if form & 1 else 8)),
                 ("weights", (0 if form & 8 else leaves * stat) if derived else n * 8),
                 ("values", n * 8 if means else leaves * n_labels * stat if derived else n * n_labels * 8)]
        tree, column = dict(at=at, form=form, n=n, leaves=leaves, pure=pure, code=code), at + 96
        for name, size in sizes:
            tree[name] = column
            column += size
        tree["end"] = column
        trees.append(tree)
        at = column
    assert at == len(state)
    return trees


def small_set(seed, n_rows=40, n_features=3, n_labels=3):
    rng = random.Random(seed)
    values = [-1.0, 0.0, 0.5, 2.0, 3.0, float("nan")]
    X = [[rng.choice(values) for _ in range(n_features)] for _ in range(n_rows)]
    y = [rng.randrange(n_labels) for _ in range(n_rows)]
    w = [rng.choice([0.0, 0.5, 1.0, 2.0]) for _ in range(n_rows)]
    return X, y, w


class ReferenceForestTest(unittest.TestCase):
    CASES = [
        dict(),
        dict(max_features=2, seed=12345),
        dict(weighted=True, max_depth=3, seed=7),
        dict(bootstrap=False, max_features=1, seed=3),
        dict(bootstrap=False, weighted=True, seed=4),
        dict(max_samples=17, criterion="entropy", min_samples_leaf=2, seed=2 ** 64 - 1),
        dict(balanced_subsample=True, weighted=True, max_features=2, seed=99),
        dict(max_leaf_nodes=4, seed=5),
        dict(weighted=True, min_weight_fraction_leaf=0.15, seed=6),
        dict(bootstrap=False, min_weight_fraction_leaf=0.2, seed=8),
    ]

    def test_trees_and_probabilities_are_the_reference_forests(self):
        for case_index, case in enumerate(self.CASES):
            case = dict(case)
            X, y, w = small_set(case_index)
            weights = w if case.pop("weighted", False) else None
            options = dict(n_estimators=4, **case)
            forest = _core.grow_forest(X, y, 3, sample_weight=weights, **options)
            reference = reference_forest.grow_forest(X, y, 3, sample_weight=weights, **options)
            for i, expected in enumerate(reference):
                tree = forest.tree(i)
                where = "case %d tree %d" % (case_index, i)
                self.assertEqual(int64s(tree.children_left), expected["children_left"], where)
                self.assertEqual(int64s(tree.feature), expected["feature"], where)
                self.assertEqual(doubles(tree.weighted_n_node_samples),
                                 expected["weighted_n_node_samples"], where)
                self.assertEqual(doubles(tree.value), [v for row in expected["value"] for v in row], where)
            queries = X + small_set(100 + case_index, n_rows=20)[0]
            got = doubles(forest.predict_proba(queries))
            want = [v for row in reference_forest.predict_proba(reference, queries) for v in row]
            # Bits, NaN-free: == on doubles compares them exactly.
            self.assertEqual(got, want, "case %d" % case_index)


def regression_set(seed, n_rows=40, n_features=3):
    X, _, w = small_set(seed, n_rows, n_features)
    rng = random.Random(1000 + seed)
    # Non-negative for Poisson, with repeats so that some groups do not vary.
    y = [rng.choice([0.0, 0.25, 1.0, 3.5]) + (rng.random() if rng.random() < 0.5 else 0.0)
         for _ in range(n_rows)]
    return X, y, w


class ReferenceRegressionForestTest(unittest.TestCase):
    CASES = [
        dict(criterion="squared_error"),
        dict(criterion="friedman_mse", max_features=2, seed=12345),
        dict(criterion="poisson", weighted=True, max_depth=4, seed=7),
        dict(criterion="squared_error", bootstrap=False, max_features=1, seed=3),
        dict(criterion="friedman_mse", bootstrap=False, weighted=True, seed=4),
        dict(criterion="poisson", max_samples=17, min_samples_leaf=2, seed=2 ** 64 - 1),
        dict(criterion="squared_error", max_leaf_nodes=4, weighted=True, seed=5),
        dict(criterion="squared_error", weighted=True, min_weight_fraction_leaf=0.15, seed=6),
    ]

    def test_trees_means_and_out_of_bag_sums_are_the_reference_forests(self):
        for case_index, case in enumerate(self.CASES):
            case = dict(case)
            X, y, w = regression_set(case_index)
            weights = w if case.pop("weighted", False) else None
            options = dict(n_estimators=4, **case)
            forest = _core.grow_forest(X, y, 1, sample_weight=weights, **options)
            reference = reference_forest.grow_forest(X, y, 1, sample_weight=weights, **options)
            for i, expected in enumerate(reference):
                tree = forest.tree(i)
                where = "case %d tree %d" % (case_index, i)
                self.assertEqual(int64s(tree.children_left), expected["children_left"], where)
                self.assertEqual(int64s(tree.feature), expected["feature"], where)
                self.assertEqual(doubles(tree.weighted_n_node_samples),
                                 expected["weighted_n_node_samples"], where)
                self.assertEqual(doubles(tree.value), [v for row in expected["value"] for v in row], where)
                self.assertEqual(doubles(tree.impurity), expected["impurity"], where)
            queries = X + small_set(100 + case_index, n_rows=20)[0]
            got = doubles(forest.predict_proba(queries))
            want = [v for row in reference_forest.predict_proba(reference, queries) for v in row]
            self.assertEqual(got, want, "case %d" % case_index)
            if case.get("bootstrap", True):
                sums, counts = forest.oob(X)
                want_sums, want_counts = reference_forest.oob_sums(
                    reference, X, case.get("seed", 0), case.get("max_samples", 0))
                self.assertEqual(doubles(sums), [v for row in want_sums for v in row], "case %d" % case_index)
                self.assertEqual(int64s(counts), want_counts, "case %d" % case_index)

    def test_same_forest_for_every_pool_warm_start_and_pickle(self):
        X, y, w = regression_set(1, n_rows=300, n_features=4)
        options = dict(sample_weight=w, max_features=2, seed=11, criterion="friedman_mse")
        states = set()
        for n_jobs in (1, 2, 3):
            forest = _core.grow_forest(X, y, 1, n_estimators=7, n_jobs=n_jobs, **options)
            states.add(pickle.dumps(forest, 2))
        self.assertEqual(len(states), 1)
        head = _core.grow_forest(X, y, 1, n_estimators=4, **options)
        tail = _core.grow_forest(X, y, 1, n_estimators=3, first_tree=4, **options)
        self.assertEqual(pickle.dumps(head.joined(tail), 2), states.pop())
        copy = pickle.loads(pickle.dumps(forest, 2))
        self.assertEqual(doubles(copy.predict_proba(X)), doubles(forest.predict_proba(X)))
        self.assertEqual(copy.params, forest.params)
        self.assertEqual(copy.params["criterion"], "friedman_mse")
        for i in range(forest.n_trees):
            for column in ("value", "impurity", "weighted_n_node_samples"):
                self.assertEqual(doubles(getattr(copy.tree(i), column)),
                                 doubles(getattr(forest.tree(i), column)), column)
            self.assertEqual(int64s(copy.tree(i).n_node_samples), int64s(forest.tree(i).n_node_samples))

    def test_arguments_and_saved_states_are_checked(self):
        X, y, _ = regression_set(2)
        for args, kwargs, error in [
                ((X, y[:-1], 1), {}, ValueError),
                ((X, y[:-1] + [float("inf")], 1), {}, ValueError),
                ((X, [0.5] * (len(X) - 1) + [object()], 1), {}, TypeError),
                ((X, y, 1), dict(balanced_subsample=True), ValueError)]:
            self.assertRaises(error, _core.grow_forest, *args, criterion="squared_error", **kwargs)
        regression = _core.grow_forest(X, y, 1, n_estimators=2, criterion="squared_error")
        classes = _core.grow_forest(X, [0, 1] * (len(X) // 2), 2, n_estimators=2)
        self.assertRaises(ValueError, regression.joined, classes)
        state = bytearray(regression.__reduce__()[1][0])
        for n in range(0, len(state), 7):
            self.assertRaises(ValueError, _core._forest_from_state, bytes(state[:n]))
        # The leaf kind flipped to class shares, two labels under means, the
        # first tree's criterion beyond any, and its root's mean made infinite.
        root_mean = tree_columns(state)[0]["values"]
        for at, value in ((49, b"\0"), (24, b"\2"), (64 + 64, b"\9"),
                          (root_mean, struct.pack("<d", float("inf")))):
            garbled = bytearray(state)
            garbled[at:at + len(value)] = value
            self.assertRaises(ValueError, _core._forest_from_state, bytes(garbled))


class ForestCoreTest(unittest.TestCase):
    def setUp(self):
        self.X, self.y, self.w = small_set(1, n_rows=300, n_features=4)

    def test_same_forest_for_every_pool(self):
        states = set()
        for n_jobs in (0, 1, 2, 3):
            forest = _core.grow_forest(self.X, self.y, 3, sample_weight=self.w, n_estimators=7,
                                       max_features=2, seed=11, n_jobs=n_jobs)
            states.add(pickle.dumps(forest, 2))
            self.assertEqual(doubles(forest.predict_proba(self.X, n_jobs=n_jobs)),
                             doubles(forest.predict_proba(self.X, n_jobs=1)))
        self.assertEqual(len(states), 1)

    def test_warm_start_trees_are_the_larger_forests(self):
        whole = _core.grow_forest(self.X, self.y, 3, n_estimators=5, max_features=2, seed=8)
        head = _core.grow_forest(self.X, self.y, 3, n_estimators=3, max_features=2, seed=8)
        tail = _core.grow_forest(self.X, self.y, 3, n_estimators=2, max_features=2, seed=8,
                                 first_tree=3)
        self.assertEqual(pickle.dumps(head.joined(tail), 2), pickle.dumps(whole, 2))

    def test_pickle_round_trip(self):
        forest = _core.grow_forest(self.X, self.y, 3, n_estimators=3, seed=1)
        copy = pickle.loads(pickle.dumps(forest, 2))
        self.assertEqual(doubles(copy.predict_proba(self.X)), doubles(forest.predict_proba(self.X)))
        self.assertEqual(int64s(copy.apply(self.X)), int64s(forest.apply(self.X)))
        self.assertEqual(copy.params, forest.params)

    def test_truncated_and_garbled_states_raise_value_error(self):
        forest = _core.grow_forest(self.X[:30], self.y[:30], 3, n_estimators=2, seed=1)
        state = bytearray(forest.__reduce__()[1][0])
        for n in list(range(0, 200)) + [len(state) - 1]:
            self.assertRaises(ValueError, _core._forest_from_state, bytes(state[:n]))
        self.assertRaises(ValueError, _core._forest_from_state, bytes(state + b"\0"))
        # The magic, version, tree and label counts, leaf kind, reserved bytes,
        # the first tree's form byte, node count and its root's code.
        for at in (0, 4, 8, 24, 49, 60, 64 + 68, 64 + 72, 64 + 96):
            garbled = bytearray(state)
            garbled[at] ^= 0x41
            self.assertRaises(ValueError, _core._forest_from_state, bytes(garbled))
        self.assertRaises(TypeError, _core._forest_from_state, u"text")

    def test_each_tampered_field_is_refused(self):
        forest = _core.grow_forest(self.X, self.y, 3, n_estimators=2, seed=3)
        state = bytearray(forest.__reduce__()[1][0])
        tree = tree_columns(state)[0]
        self.assertEqual(tree["form"], 31)  # every narrower form: u32 counts, derived sums
        codes = struct.unpack_from("<%dH" % tree["n"], bytes(state), tree["codes"])
        leaf = codes.index(0)  # a leaf whose impurity is stored
        impurity_at = tree["impurities"] + 8 * sum(1 for c in codes[:leaf] if c != 1)
        label_at = tree["labels"] + sum(1 for c in codes[:leaf] if c < 2)

        def replace(at, data):
            return lambda s: s[:at] + data + s[at + len(data):]

        def widened(column, count, narrow, wide, bit):
            # The column stored in a wider form than it needs, its flag cleared.
            def change(s):
                items = struct.unpack_from("<%d%s" % (count, narrow), bytes(s), tree[column])
                s = s[:tree["at"] + 68] + bytearray([tree["form"] & ~bit]) + s[tree["at"] + 69:]
                return (s[:tree[column]] + struct.pack("<%d%s" % (count, wide), *items)
                        + s[tree[column] + count * struct.calcsize(narrow):])
            return change

        def with_leaf_costs(s):
            # Each leaf's cost of +0 stored in node order among the inner nodes'.
            inner = iter(struct.unpack_from("<%df" % (tree["n"] - tree["leaves"]), bytes(s), tree["costs"]))
            costs = [next(inner) if c >= 2 else 0.0 for c in codes]
            s = s[:tree["at"] + 68] + bytearray([tree["form"] & ~16]) + s[tree["at"] + 69:]
            return s[:tree["costs"]] + struct.pack("<%df" % tree["n"], *costs) + s[tree["impurities"]:]

        threshold = struct.pack("<f", 0.75)
        cases = [
            ("a threshold changed is read back", replace(tree["thresholds"], threshold), None),
            ("the root made a leaf", replace(tree["codes"], b"\0\0"), "ends at node 0"),
            ("a feature beyond the features", replace(tree["codes"], struct.pack("<H", 2 + 2 * 4)),
             "tests feature 4"),
            ("a label beyond the labels", replace(label_at, b"\3"), "label 3"),
            ("a stored impurity of 0", replace(impurity_at, struct.pack("<d", 0.0)), "impurity 0"),
            ("a negative impurity", replace(impurity_at, struct.pack("<d", -0.5)), "impurity that is negative"),
            ("a depth limit the tree exceeds", replace(tree["at"], struct.pack("<Q", 2)), "depth limit 2"),
            ("sample counts wider than they need", widened("samples", tree["leaves"], "I", "Q", 1), "below 2^32"),
            ("whole weights as f64", widened("values", 3 * tree["leaves"], "I", "d", 2), "whole numbers"),
            ("leaf costs of 0 stored", with_leaf_costs, "split costs are all 0"),
            ("a pure leaf more than the header says",
             replace(tree["at"] + 88, struct.pack("<Q", tree["pure"] + 1)), None),
        ]
        for name, change, message in cases:
            garbled = change(state)
            self.assertNotEqual(garbled, state, name)
            if message is None and name.startswith("a threshold"):
                copy = _core._forest_from_state(bytes(garbled))
                self.assertEqual(memoryview(copy.tree(0).threshold).tobytes()[:4], threshold, name)
                self.assertEqual(bytes(copy.__reduce__()[1][0]), bytes(garbled), name)
                continue
            with self.assertRaises(ValueError, msg=name) as caught:
                _core._forest_from_state(bytes(garbled))
            if message is not None:
                self.assertIn(message, str(caught.exception), name)

    def test_arguments_are_checked(self):
        X, y = self.X, self.y
        for kwargs, error in [
                (dict(n_estimators=0), ValueError),
                (dict(criterion="nope"), ValueError),
                (dict(min_samples_split=1), ValueError),
                (dict(min_weight_fraction_leaf=0.7), ValueError),
                (dict(sample_weight=[1.0] * 5), ValueError),
                (dict(sample_weight=[-1.0] * len(X)), ValueError),
                (dict(sample_weight=object()), TypeError),
                (dict(unknown=1), TypeError)]:
            self.assertRaises(error, _core.grow_forest, X, y, 3, **kwargs)
        self.assertRaises(ValueError, _core.grow_forest, X, y[:-1], 3)
        self.assertRaises(ValueError, _core.grow_forest, X, [5] * len(X), 3)
        self.assertRaises(ValueError, _core.grow_forest, [[1.0], [1.0, 2.0]], [0, 1], 2)
        self.assertRaises(ValueError, _core.grow_forest, [], [], 2)
        forest = _core.grow_forest(X, y, 3, n_estimators=2)
        self.assertRaises(ValueError, forest.apply, [[1.0, 2.0]])  # shorter than 4 features
        self.assertRaises(IndexError, forest.tree, 2)
        self.assertRaises(ValueError, _core.grow_forest(X, y, 3, bootstrap=False).oob, X)

    def test_a_refused_sample_names_the_first_such_tree_for_every_pool(self):
        # Only row 0 weighs anything and each tree draws one row: most trees
        # have no sample, and the error must name the first of them, however
        # the trees were spread over the threads.
        X, y = self.X, self.y
        weights = [1.0] + [0.0] * (len(X) - 1)
        first = min(i for i in range(40)
                    if reference_forest.tree_sample(21, i, len(X), max_samples=1)[1][0] == 0)
        for n_jobs in (1, 2, 3) * 5:
            try:
                _core.grow_forest(X, y, 3, sample_weight=weights, n_estimators=40, max_samples=1,
                                  seed=21, n_jobs=n_jobs)
            except ValueError as error:
                self.assertIn("tree %d " % first, str(error))
            else:
                self.fail("no tree was refused")

    def test_a_signal_stops_growth_and_the_next_growth_is_the_same(self):
        class Interrupted(Exception):
            pass

        def handler(signum, frame):
            raise Interrupted()

        X, y, _ = small_set(3, n_rows=3000, n_features=4)
        options = dict(n_estimators=30, max_features=2, seed=4, n_jobs=2)
        expected = pickle.dumps(_core.grow_forest(X, y, 3, **options), 2)
        previous = signal.signal(signal.SIGALRM, handler)
        try:
            # A signal handled only after the call returned (the call itself
            # returning, not raising: the profiler tells) is sent again in
            # another call.
            outcomes = []

            def profile(frame, event, arg):
                if arg is _core.grow_forest and event in ("c_return", "c_exception"):
                    outcomes.append(event)
            sys.setprofile(profile)
            with CallWatch(lambda: os.kill(os.getpid(), signal.SIGALRM)) as watch:
                while True:
                    try:
                        watch.during(lambda: _core.grow_forest(X, y, 3, **options))
                    except Interrupted:
                        if watch.acted and outcomes and outcomes[-1] == "c_exception":
                            break
        finally:
            sys.setprofile(None)
            signal.signal(signal.SIGALRM, previous)
        self.assertEqual(pickle.dumps(_core.grow_forest(X, y, 3, **options), 2), expected)

    def test_decision_path_is_each_trees_path_side_by_side(self):
        forest = _core.grow_forest(self.X, self.y, 3, n_estimators=3, seed=2)
        indptr, indices, n_nodes_ptr = forest.decision_path(self.X[:10])
        indptr, indices, offsets = int64s(indptr), int64s(indices), int64s(n_nodes_ptr)
        leaves = int64s(forest.apply(self.X[:10]))
        expected_indptr, expected = [0], []
        for r in range(10):
            for t in range(3):
                tree_path = forest.tree(t).decision_path([self.X[r]])
                expected.extend(offsets[t] + n for n in int64s(tree_path[1]))
                self.assertEqual(int64s(tree_path[1])[-1], leaves[r * 3 + t])
            expected_indptr.append(len(expected))
        self.assertEqual(indptr, expected_indptr)
        self.assertEqual(indices, expected)
        self.assertEqual(offsets[-1], forest.node_count)


if __name__ == "__main__":
    unittest.main()
