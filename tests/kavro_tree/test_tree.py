"""The tree view: its arrays, where rows go, and what reached each node, held
to the class's own predict and to a plain walk over the arrays.

Runs under Python 2.7 (plain path, no numpy) and Python 3 (numpy path, and the
plain path forced, which must give the same values)."""

import struct
import sys
import unittest

import kavro_tree
from kavro_decision_tree import KavroDecisionTree
from kavro_tree import _tree

from tree_fixtures import (INF, NAN, chain_state, grown_cases, outcome, plain_walk,
                           trained)

try:
    import numpy as np
except ImportError:
    np = None

# A tree small enough to check by hand: the root tests x[1] < 1 (rows 1 and 4
# go left, both labelled 1); its right child tests x[0] < 3.
ROWS = [[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0], [4.0, 0.0]]
LABELS = [0, 1, 0, 1, 1]


def as_list(values):
    return values.tolist() if hasattr(values, "tolist") else list(values)


class PlainPath(object):
    """Within the block, the view works without numpy."""

    def __enter__(self):
        self.saved = _tree.numpy_or_none
        _tree.numpy_or_none = lambda: None

    def __exit__(self, *exc_info):
        _tree.numpy_or_none = self.saved


class _NoChange(object):
    def __enter__(self):
        pass

    def __exit__(self, *exc_info):
        pass


class TreeViewTest(unittest.TestCase):
    def test_arrays_of_a_hand_checkable_tree(self):
        tree = kavro_tree.Tree(trained(3, ROWS, LABELS))
        expected = {
            "children_left": [1, -1, 3, -1, -1],
            "children_right": [2, -1, 4, -1, -1],
            "feature": [1, -2, 0, -2, -2],
            "threshold": [1.0, -2.0, 3.0, -2.0, -2.0],
            "depth": [0, 1, 1, 2, 2],
            "label": [kavro_tree.NO_LABEL, 1, kavro_tree.NO_LABEL, 0, 1],
            "is_leaf": [0, 1, 0, 1, 1],
        }
        for name, values in sorted(expected.items()):
            self.assertEqual(as_list(getattr(tree, name)), values, name)
        # Gini of the root's split: left {1, 1} is pure, right {0, 0, 1}.
        self.assertAlmostEqual(tree.impurity[0], 3.0 / 5 * (1 - (2.0 / 3) ** 2 - (1.0 / 3) ** 2),
                               places=6)
        self.assertEqual((tree.node_count, tree.n_leaves, tree.max_depth, tree.depth_limit),
                         (5, 3, 2, 3))
        self.assertIsNone(tree.value)

    @unittest.skipIf(np is None, "numpy is not installed for this interpreter")
    def test_numpy_arrays_are_read_only(self):
        tree = kavro_tree.Tree(trained(0, ROWS, LABELS))
        with self.assertRaises(ValueError):
            tree.threshold[0] = 5.0

    def test_view_is_a_snapshot_and_from_state_reads_the_same(self):
        model = trained(0, ROWS, LABELS)
        tree = kavro_tree.Tree(model)
        again = kavro_tree.Tree.from_state(bytes(model.__reduce__()[2]))
        model.fit([[0.0], [1.0], [2.0]], [1, 2, 3])
        for name in ("children_left", "children_right", "feature", "threshold", "label"):
            self.assertEqual(as_list(getattr(tree, name)), as_list(getattr(again, name)), name)
        self.assertEqual(tree.node_count, 5)

    def test_errors(self):
        model = trained(0, ROWS, LABELS)
        tree = kavro_tree.Tree(model)
        cases = [
            ("untrained model", lambda: kavro_tree.Tree(KavroDecisionTree(3)), ValueError,
             "not trained"),
            ("untrained state", lambda: kavro_tree.Tree.from_state(KavroDecisionTree(3).__reduce__()[2]),
             ValueError, "not trained"),
            ("not a model", lambda: kavro_tree.Tree([1, 2]), TypeError, "KavroDecisionTree"),
            ("bad missing_child", lambda: tree.apply(ROWS, missing_child="skip"), ValueError,
             "missing_child"),
            ("labels of other length", lambda: tree.statistics(ROWS, LABELS[:-1]), ValueError,
             "one label per row"),
            ("statistics of another tree",
             lambda: kavro_tree.Tree(trained(1, ROWS, LABELS), statistics=tree.statistics(ROWS, LABELS)),
             ValueError, "5 nodes"),
        ]
        for name, call, error, words in cases:
            result = outcome(call)
            self.assertEqual(result[:2], ("error", error), name)
            self.assertIn(words, result[2], name)

    def test_bad_states_give_the_class_loader_error(self):
        good = bytes(trained(0, ROWS, LABELS).__reduce__()[2])
        for name, data in [("truncated", good[:-1]), ("bad magic", b"X" + good[1:]),
                           ("trailing", good + b"\0"), ("empty", b""), ("text", u"abc")]:
            expected = outcome(lambda: KavroDecisionTree(0).__setstate__(data))
            self.assertEqual(expected[0], "error", name)
            self.assertEqual(outcome(lambda: kavro_tree.Tree.from_state(data)), expected, name)

    def test_feature_indices_up_to_the_largest_a_row_can_have(self):
        """The class's loader refuses a split on feature 2**63 or beyond (no
        row has that many values): every index it accepts, both decoders hold."""
        good = bytearray(trained(3, ROWS, LABELS).__reduce__()[2])

        def forged(index):
            data = bytearray(good)
            struct.pack_into("<Q", data, 24 + 17, index)  # the root's split_index
            return bytes(data)

        largest = 2 ** 63 - 1
        views = [kavro_tree.Tree.from_state(forged(largest))]
        with PlainPath():
            views.append(kavro_tree.Tree.from_state(forged(largest)))
        for view in views:
            self.assertEqual(as_list(view.feature), [largest, -2, 0, -2, -2])
            self.assertIn("x[%d] < 1" % largest, kavro_tree.export_text(view))
        for index in (2 ** 63, 2 ** 64 - 1):
            expected = outcome(lambda: KavroDecisionTree(0).__setstate__(forged(index)))
            self.assertEqual(expected[:2], ("error", ValueError), index)
            self.assertIn("tests feature %d" % index, expected[2])
            self.assertEqual(outcome(lambda: kavro_tree.Tree.from_state(forged(index))), expected)

    def test_signalling_nan_thresholds_and_costs(self):
        """A threshold is a training value, and a cost may be any bits too: a
        signalling NaN reads as the quiet NaN of the same sign and payload,
        both ways, even where numpy is told to raise on an invalid operation."""
        # Four identical rows: the root's split sends nothing left.
        good = bytearray(trained(0, [[1.0]] * 4, [0, 1, 0, 1]).__reduce__()[2])
        for bits, quiet in ((0x7f800001, 0x7ff8000020000000), (0xff812345, 0xfff82468a0000000)):
            data = bytearray(good)
            struct.pack_into("<I", data, 24 + 1, bits)  # the root's gini
            struct.pack_into("<I", data, 24 + 13, bits)  # and split_value
            views = []
            errors = np.seterr(all="raise") if np is not None else None
            try:
                views.append(kavro_tree.Tree.from_state(bytes(data)))
                text = kavro_tree.export_text(views[0], show_impurity=True)
            finally:
                if errors is not None:
                    np.seterr(**errors)
            with PlainPath():
                views.append(kavro_tree.Tree.from_state(bytes(data)))
            for view in views:
                for values in (view.threshold, view.impurity):
                    self.assertEqual(struct.unpack("<Q", struct.pack("<d", values[0]))[0], quiet,
                                     hex(bits))
            self.assertIn("x[0] < nan", text)


class OneTruthTest(unittest.TestCase):
    """For many grown trees, the plain walk over the arrays, apply with the leaf
    labels, and the class's predict agree on every row: the same label or the
    same exception and message."""

    def check_case(self, name, max_depth, rows, labels, probe):
        model = trained(max_depth, rows, labels)
        tree = kavro_tree.Tree(model)
        label = as_list(tree.label)
        short = [[]] + [row[:1] for row in probe[:3]]
        for row in rows + probe + short:
            expected = outcome(lambda: model.predict([row]))
            walked = plain_walk(tree, row)
            message = "%s, row %r" % (name, row)
            if walked[0] == "leaf":
                self.assertEqual(expected, ("ok", [label[walked[1]]]), message)
            elif walked[0] == "missing":
                self.assertEqual(expected, ("error", ValueError, "Expected a left child node!"),
                                 message)
            else:
                self.assertEqual(expected[:2], ("error", ValueError), message)
                self.assertIn("tests feature %d" % walked[1], expected[2], message)
            leaves = outcome(lambda: as_list(tree.apply([row])))
            self.assertEqual(leaves, ("ok", [walked[1]]) if walked[0] == "leaf" else expected,
                             message)
            followed = plain_walk(tree, row, follow=True)
            leaves = outcome(lambda: as_list(tree.apply([row], missing_child="follow")))
            self.assertEqual(leaves, ("ok", [followed[1]]) if followed[0] == "leaf" else expected,
                             message)
        # Whole batches: the first failing row decides, as in the class.
        for batch in (rows, probe, rows + probe):
            self.assertEqual(outcome(lambda: as_list(tree.predict(batch))),
                             outcome(lambda: model.predict(batch)), name)

    def test_plain_walk_apply_and_predict_agree(self):
        for case in grown_cases():
            self.check_case(*case)

    def test_statistics_are_the_sets_the_learner_split(self):
        for name, max_depth, rows, labels, _ in grown_cases(count=80):
            tree = kavro_tree.Tree(trained(max_depth, rows, labels))
            stats = tree.statistics(rows, labels)
            value = [as_list(row) for row in stats.value]
            classes = as_list(stats.classes)
            self.assertEqual(classes, sorted(set(labels)), name)
            self.assertEqual(value[0], [labels.count(c) for c in classes], name)
            leaves = as_list(tree.apply(rows))
            for node in range(tree.node_count):
                self.assertGreater(stats.n_node_samples[node], 0, (name, node))
                if tree.is_leaf[node]:
                    counts = value[node]
                    top = max(counts)
                    # The leaf rule: the smallest of the most frequent labels,
                    # or the first row's label when no label occurs twice.
                    expected = (classes[counts.index(top)] if top >= 2
                                else labels[leaves.index(node)])
                    self.assertEqual(tree.label[node], expected, (name, node))
                    continue
                children = [c for c in (tree.children_left[node], tree.children_right[node]) if c >= 0]
                summed = [sum(value[c][j] for c in children) for j in range(len(classes))]
                self.assertEqual(value[node], summed, (name, node))

    def test_decision_path_is_the_walk_to_the_leaf(self):
        for name, max_depth, rows, labels, probe in grown_cases(count=40):
            tree = kavro_tree.Tree(trained(max_depth, rows, labels))
            batch = rows + probe
            leaves = as_list(tree.apply(batch, missing_child="follow"))
            paths = tree.decision_path(batch, missing_child="follow")
            if isinstance(paths, tuple):
                indptr, indices = [as_list(a) for a in paths]
            else:
                indptr, indices = as_list(paths.indptr), as_list(paths.indices)
                self.assertEqual(paths.shape, (len(batch), tree.node_count))
            for r, leaf in enumerate(leaves):
                path = indices[indptr[r]:indptr[r + 1]]
                self.assertEqual((path[0], path[-1]), (0, leaf), (name, r))
                for parent, child in zip(path, path[1:]):
                    self.assertIn(child, (tree.children_left[parent], tree.children_right[parent]),
                                  (name, r))


@unittest.skipIf(np is None, "numpy is not installed for this interpreter")
class NumpyAgainstPlainTest(unittest.TestCase):
    """The numpy path (sorted levels, running sums) against the plain walk with
    a stack, on every array and result."""

    def test_same_values_both_ways(self):
        for name, max_depth, rows, labels, probe in grown_cases(count=60) + [
                ("chain", 0, None, None, [[0.5], [7.5], [299.0], [1e9], [NAN], [-INF]])]:
            if rows is None:
                state = chain_state(300)
            else:
                state = trained(max_depth, rows, labels).__reduce__()[2]
                probe = rows + probe
            fast = kavro_tree.Tree.from_state(state)
            with PlainPath():
                plain = kavro_tree.Tree.from_state(state)
            self.assertIsInstance(plain.children_left, type(kavro_tree._state.array("q")))
            for attribute in ("children_left", "children_right", "feature", "depth", "label",
                              "is_leaf", "node_count", "n_leaves", "max_depth", "depth_limit"):
                a, b = getattr(fast, attribute), getattr(plain, attribute)
                self.assertEqual(as_list(a) if hasattr(a, "__len__") else a,
                                 as_list(b) if hasattr(b, "__len__") else b, (name, attribute))
            for attribute in ("threshold", "impurity"):
                self.assertEqual(np.asarray(getattr(fast, attribute)).tobytes(),
                                 np.asarray(getattr(plain, attribute)).tobytes(), (name, attribute))
            labels_of = [int(v != v) if isinstance(v, float) else v for v in (
                labels or [0] * len(probe))]
            for mode in ("raise", "follow"):
                self.assertEqual(outcome(lambda: as_list(fast.apply(probe, mode))),
                                 outcome(lambda: as_list(plain.apply(probe, mode))), name)
                fast_paths = outcome(lambda: fast.decision_path(probe, mode))
                plain_paths = outcome(lambda: plain.decision_path(probe, mode))
                self.assertEqual(fast_paths[0], plain_paths[0], name)
                if fast_paths[0] == "ok":
                    matrix = fast_paths[1]
                    self.assertEqual((as_list(matrix.indptr), as_list(matrix.indices)),
                                     tuple(as_list(a) for a in plain_paths[1]), name)
                y = (labels_of * len(probe))[:len(probe)]
                fast_stats = outcome(lambda: fast.statistics(probe, y, mode))
                plain_stats = outcome(lambda: plain.statistics(probe, y, mode))
                self.assertEqual(fast_stats[0], plain_stats[0], name)
                if fast_stats[0] == "ok":
                    self.assertEqual(as_list(fast_stats[1].value), plain_stats[1].value, name)
                    self.assertEqual(as_list(fast_stats[1].classes), plain_stats[1].classes, name)

    def test_labels_of_any_kind(self):
        tree = kavro_tree.Tree(trained(0, ROWS, LABELS))
        for y in (["b", "a", "b", "c", "a"], [10 ** 12, -5, 10 ** 12, 3, 3], [True, False] * 2 + [True],
                  np.array([2 ** 63 - 1, 0, 0, 5, 2 ** 63 - 1], dtype=np.uint64)):
            stats = tree.statistics(ROWS, y)
            self.assertEqual(as_list(stats.classes), sorted(set(as_list(y))), y)
            self.assertEqual(as_list(stats.value[0]), [as_list(y).count(c) for c in sorted(set(as_list(y)))])
            with PlainPath():
                plain = kavro_tree.Tree(trained(0, ROWS, LABELS)).statistics(ROWS, as_list(y))
            self.assertEqual(as_list(stats.value), plain.value, y)


class DeepTreeTest(unittest.TestCase):
    """A tree 100,000 levels deep: decoded, walked and counted without recursion."""

    def test_deep_chain(self):
        levels = 100000
        tree = kavro_tree.Tree.from_state(chain_state(levels))
        self.assertEqual((tree.node_count, tree.max_depth), (2 * levels + 1, levels))
        rows = [[0.5], [levels - 0.5], [levels + 1.0], [NAN]]
        leaves = as_list(tree.apply(rows))
        self.assertEqual(leaves, [1, 2 * levels - 1, 2 * levels, 2 * levels])
        self.assertEqual(as_list(tree.predict(rows)), [1, levels, -1, -1])
        paths = tree.decision_path(rows)
        indptr = as_list(paths[0] if isinstance(paths, tuple) else paths.indptr)
        self.assertEqual([b - a for a, b in zip(indptr, indptr[1:])],
                         [2, levels + 1, levels + 1, levels + 1])
        stats = tree.statistics(rows, [0, 1, 1, 1])
        self.assertEqual(as_list(stats.n_node_samples[:3]), [4, 1, 3])
        self.assertEqual(as_list(stats.value[2 * levels]), [0, 2])


class WithStatisticsTest(unittest.TestCase):
    def test_carried_statistics(self):
        tree = kavro_tree.Tree(trained(3, ROWS, LABELS))
        carrying = tree.with_statistics(ROWS, LABELS)
        self.assertIsNone(tree.value)
        self.assertEqual(as_list(carrying.n_node_samples), [5, 2, 3, 2, 1])
        self.assertEqual([as_list(r) for r in carrying.value], [[2, 3], [0, 2], [2, 1], [2, 0], [0, 1]])
        self.assertEqual(as_list(carrying.classes), [0, 1])
        again = kavro_tree.Tree(trained(3, ROWS, LABELS), statistics=tree.statistics(ROWS, LABELS))
        self.assertEqual(as_list(again.n_node_samples), [5, 2, 3, 2, 1])

    def test_statistics_from_elsewhere_must_be_counts_of_rows_sent_down(self):
        model = trained(3, ROWS, LABELS)
        value = [[2, 3], [0, 2], [2, 1], [2, 0], [0, 1]]
        samples = [5, 2, 3, 2, 1]

        def changed(rows=None, totals=None):
            new_value = [list(row) for row in value]
            new_samples = list(samples)
            for node, row in (rows or {}).items():
                new_value[node] = row
            for node, total in (totals or {}).items():
                new_samples[node] = total
            return new_value, new_samples
        cases = [
            # Leaves of different parents swapped: node 0 is no longer their sum.
            (changed({1: [2, 0], 3: [0, 2]}), "node 0 holds [2, 3] rows of each class, but its "
                                              "children hold [4, 1] together"),
            (changed({4: [-1, 2]}), "node 4 has a negative count, [-1, 2]"),
            (changed(totals={2: 4}), "n_node_samples[2] is 4, but the node's counts [2, 1] add up to 3"),
            (changed({0: [2.0, 3.0], 1: [0.0, 2.0], 2: [2.0, 1.0], 3: [2.0, 0.0], 4: [0.0, 1.0]}),
             "integer counts"),
        ]
        for plain in (False, True):
            with PlainPath() if plain else _NoChange():
                for (bad_value, bad_samples), words in cases:
                    result = outcome(lambda: kavro_tree.Tree(
                        model, statistics=_tree.NodeStatistics([0, 1], bad_value, bad_samples)))
                    self.assertEqual(result[:2], ("error", ValueError), (plain, words))
                    self.assertIn("not counts of rows sent down this tree: ", result[2])
                    self.assertIn(words, result[2], (plain, words))
                # Any rows' counts are taken: held-out rows may miss nodes.
                held_out = kavro_tree.Tree(model).statistics([[9.0, 9.0]], [1])
                again = kavro_tree.Tree(model, statistics=held_out)
                self.assertEqual(as_list(again.n_node_samples), [1, 0, 1, 0, 1])

    def test_missing_child_follow_counts_rows_the_class_refuses(self):
        # Pure labels still split; the tie goes to the first row's value, the
        # smallest, so nothing goes left at the root.
        model = trained(0, [[1.0], [2.0], [3.0]], [4, 4, 4])
        tree = kavro_tree.Tree(model)
        self.assertEqual(as_list(tree.children_left)[0], -1)
        self.assertEqual(outcome(lambda: tree.statistics([[0.0]], [4]))[2],
                         "Expected a left child node!")
        stats = tree.statistics([[0.0], [5.0]], [4, 4], missing_child="follow")
        self.assertEqual(as_list(stats.n_node_samples), [2, 2])


class EstimatorAvailabilityTest(unittest.TestCase):
    def test_the_estimator_says_what_it_needs(self):
        """kavro_tree imports everywhere; its estimator needs Python 3 and
        scikit-learn, and says so where either is missing."""
        try:
            import numpy, scipy, sklearn  # noqa: F401
            available = sys.version_info[0] >= 3
        except ImportError:
            available = False
        if available:
            self.assertEqual(kavro_tree.KavroTreeClassifier.__name__, "KavroTreeClassifier")
            return
        with self.assertRaises(ImportError) as raised:
            kavro_tree.KavroTreeClassifier
        self.assertIn("needs Python 3 and scikit-learn", str(raised.exception))
        with self.assertRaises(ImportError) as raised:
            from kavro_tree import KavroTreeClassifier  # noqa: F401
        self.assertIn("needs Python 3 and scikit-learn", str(raised.exception))
        with self.assertRaises(AttributeError):
            kavro_tree.NoSuchThing


if __name__ == "__main__":
    unittest.main()
