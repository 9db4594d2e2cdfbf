"""kavro_tree._core, the package's native module: grow under the class's rules
gives the class's own tree, apply and decision_path agree with a plain walk of
the columns, trees survive pickling and damaged states are refused, bad
arguments are refused by name, columns are views of the tree's memory, and
grow and apply let other threads run.

Runs under Python 2.7 and Python 3, without numpy (memoryview and struct);
the checks of numpy views run where numpy imports."""

import copy
import os
import pickle
import signal
import struct
import sys
import unittest

from kavro_decision_tree import KavroDecisionTree
from kavro_tree import _core

from suite_helpers import CallWatch, PY3
from tree_fixtures import INF, NAN, chain_state, grown_cases

try:
    import numpy as np
except ImportError:
    np = None

INT64_COLUMNS = ("children_left", "children_right", "feature", "depth")
NODE_COLUMNS = INT64_COLUMNS + ("threshold", "split_cost", "label")
STATISTICS = ("n_node_samples", "weighted_n_node_samples", "impurity", "value")


def items(column):
    """The items of a column (or result) as a list, read through its buffer;
    floats as their bits, so that NaN and -0.0 compare exactly."""
    view = memoryview(column)
    data = view.tobytes()
    code = {"f": "I", "d": "Q"}.get(view.format, view.format)
    return list(struct.unpack("=%d%s" % (len(data) // view.itemsize, code), data))


def values(column):
    view = memoryview(column)
    data = view.tobytes()
    return list(struct.unpack("=%d%s" % (len(data) // view.itemsize, view.format), data))


def as_float32(value):
    return struct.unpack("=f", struct.pack("=f", value))[0]


class Columns(object):
    """A tree's node columns as lists, for the plain walk."""

    def __init__(self, tree):
        self.left = values(tree.children_left)
        self.right = values(tree.children_right)
        self.feature = values(tree.feature)
        self.threshold = values(tree.threshold)


def plain_walk(columns, row, follow):
    """('leaf', node), ('missing', None) or ('short', (feature, n_values))."""
    node = 0
    while columns.left[node] >= 0 or columns.right[node] >= 0:
        feature = columns.feature[node]
        if feature >= len(row):
            return ("short", (feature, len(row)))
        if as_float32(row[feature]) < columns.threshold[node]:
            child = columns.left[node]
            if child < 0:
                if not follow:
                    return ("missing", None)
                child = columns.right[node]
        else:
            child = columns.right[node]
        node = child
    return ("leaf", node)


def outcome(call):
    try:
        return ("ok", call())
    except ValueError as error:
        return ("ValueError", str(error))


def dense(labels):
    """Labels as ids 0..n-1 in ascending order of the labels, and n."""
    ids = dict((label, i) for i, label in enumerate(sorted(set(labels))))
    return [ids[label] for label in labels], len(ids)


def class_model(max_depth, rows, labels):
    model = KavroDecisionTree(max_depth)
    model.fit(rows, labels)
    return model


CASES = grown_cases(count=60)


class ClassRulesTest(unittest.TestCase):

    def test_grow_under_class_rules_is_the_class_tree(self):
        """Column by column (floats by their bits) against the class model's own
        tree read from its state, and apply's leaves labelled as the class
        predicts, failures included."""
        for name, max_depth, rows, labels, probe in CASES:
            ids, n_labels = dense(labels)
            model = class_model(max_depth, rows, labels)
            from_class = _core.tree_from_class_state(model.__reduce__()[2])
            grown = _core.grow(rows, ids, n_labels, max_depth=max_depth, class_rules=True)
            for column in NODE_COLUMNS[:-1]:
                self.assertEqual(items(getattr(grown, column)), items(getattr(from_class, column)),
                                 "%s: %s" % (name, column))
            label_of = sorted(set(labels))
            self.assertEqual([label_of[i] if f == -2 else 0
                              for i, f in zip(values(grown.label), values(grown.feature))],
                             values(from_class.label), name)
            self.assertEqual(grown.node_count, from_class.node_count)
            self.assertEqual(grown.max_depth, from_class.max_depth)
            self.assertEqual(grown.labels, tuple(range(n_labels)))
            self.assertEqual(from_class.labels, tuple(sorted(set(
                label for label, feature in zip(values(from_class.label), values(from_class.feature))
                if feature == -2))), name)
            self.assertTrue(grown.params["class_rules"] and from_class.params["class_rules"])
            self.assertEqual(grown.params, from_class.params)
            self.assertFalse(from_class.has_statistics)
            for column in STATISTICS:
                self.assertEqual(items(getattr(from_class, column)), [], column)
            self.assertEqual(values(grown.n_node_samples)[0], len(rows))
            leaf_label = values(from_class.label)
            for follow in (False, True):
                applied = outcome(lambda: [leaf_label[leaf] for leaf in
                                           values(from_class.apply(probe, follow=follow))])
                if follow and applied[0] == "ValueError":
                    self.assertIn("tests feature", applied[1])
                if not follow:
                    self.assertEqual(applied, outcome(lambda: model.predict(probe)), name)

    def test_class_params(self):
        model = class_model(7, [[1.0], [2.0], [3.0], [4.0]], [0, 1, 0, 1])
        tree = _core.tree_from_class_state(model.__reduce__()[2])
        self.assertEqual(tree.params, {
            "criterion": "gini", "max_depth": 7, "min_samples_split": 3, "min_samples_leaf": 0,
            "min_weight_leaf": 0.0, "min_impurity_decrease": -INF, "max_features": 0, "seed": 0,
            "max_leaf_nodes": 0, "class_rules": True})
        self.assertEqual(tree.n_features, 1)

    def test_params_round_trip(self):
        """Every growth parameter reaches the tree and comes back in params (the
        learner's honouring them is its own suite's)."""
        asked = {"criterion": "entropy", "max_depth": 5, "min_samples_split": 4,
                 "min_samples_leaf": 2, "min_weight_leaf": 0.5, "min_impurity_decrease": 0.25,
                 "max_features": 1, "seed": 2 ** 64 - 1, "max_leaf_nodes": 9}
        tree = _core.grow([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0]], [0, 1, 0, 1], 2,
                          sample_weight=[1.0, 2.0, 0.5, 0.0], **asked)
        expected = dict(asked, class_rules=False)
        self.assertEqual(tree.params, expected)
        self.assertEqual(pickle.loads(pickle.dumps(tree, 2)).params, expected)
        default = _core.grow([[0.0], [1.0]], [0, 1], 2).params
        self.assertEqual(default, {
            "criterion": "gini", "max_depth": 0, "min_samples_split": 2, "min_samples_leaf": 1,
            "min_weight_leaf": 0.0, "min_impurity_decrease": 0.0, "max_features": 0, "seed": 0,
            "max_leaf_nodes": 0, "class_rules": False})

    def test_untrained_and_damaged_class_states(self):
        for state, fragment in ((KavroDecisionTree(3).__reduce__()[2], "never trained"),
                                (chain_state(3)[:-1], "Invalid model state"),
                                (b"\x89KDT", "Invalid model state")):
            with self.assertRaises(ValueError) as caught:
                _core.tree_from_class_state(state)
            self.assertIn(fragment, str(caught.exception))
        self.assertRaises(TypeError, _core.tree_from_class_state, u"text")


def sample_tree():
    name, max_depth, rows, labels, probe = CASES[7]
    ids, n_labels = dense(labels)
    return _core.grow(rows, ids, n_labels, max_depth=max_depth, class_rules=True)


class WalkTest(unittest.TestCase):

    def test_apply_against_a_plain_walk(self):
        """Every case's probe rows, one at a time, many at once (walked on the
        pool, in the packed links), as lists and as float32 arrays; rows too
        short and missing left children raise as the class raises."""
        saw = set()
        for name, max_depth, rows, labels, probe in CASES:
            full = probe * 40
            probe = probe + [probe[0][:-1]]  # a row too short for some paths
            ids, n_labels = dense(labels)
            tree = _core.grow(rows, ids, n_labels, max_depth=max_depth, class_rules=True)
            model = class_model(max_depth, rows, labels)
            columns = Columns(tree)
            many = probe * 40  # 1,600 rows: the pool and the packed links
            for follow in (True, False):
                walks = [plain_walk(columns, row, follow) for row in probe]
                saw.update(kind for kind, _ in walks)
                for batch in (probe[:1], probe, many):
                    got = outcome(lambda: values(tree.apply(batch, follow=follow)))
                    expected = (walks * 40)[:len(batch)]
                    first = [(r, walk) for r, walk in enumerate(expected) if walk[0] != "leaf"]
                    if not first:
                        self.assertEqual(got, ("ok", [node for _, node in expected]), name)
                        continue
                    if not follow:  # the class's own errors, word for word
                        self.assertEqual(got, outcome(lambda: model.predict(batch)), name)
                    r, (kind, where) = first[0]
                    if kind == "missing":
                        self.assertEqual(got, ("ValueError", "Expected a left child node!"), name)
                    else:
                        self.assertEqual(got, ("ValueError", "Row %d has %d value%s, but its path "
                                               "through the tree tests feature %d" % (
                                                   r, where[1], "" if where[1] == 1 else "s",
                                                   where[0])), name)
                if np is not None:  # read in place
                    array = np.array(full, dtype=np.float32)
                    self.assertEqual(outcome(lambda: values(tree.apply(array, follow))),
                                     outcome(lambda: values(tree.apply(full, follow))), name)
        self.assertEqual(saw, set(["leaf", "missing", "short"]))

    def test_decision_path_against_apply(self):
        for name, max_depth, rows, labels, probe in CASES[:30]:
            ids, n_labels = dense(labels)
            tree = _core.grow(rows, ids, n_labels, max_depth=max_depth, class_rules=True)
            columns = Columns(tree)
            batch = [row for row in probe if plain_walk(columns, row, True)[0] == "leaf"] * 20
            leaves = values(tree.apply(batch))
            indptr, indices = [values(part) for part in tree.decision_path(batch)]
            self.assertEqual(len(indptr), len(batch) + 1)
            self.assertEqual(indptr[0], 0)
            self.assertEqual(indptr[-1], len(indices))
            for r, leaf in enumerate(leaves):
                path = indices[indptr[r]:indptr[r + 1]]
                self.assertEqual((path[0], path[-1]), (0, leaf), name)
                for parent, child in zip(path, path[1:]):
                    self.assertIn(child, (columns.left[parent], columns.right[parent]), name)
        self.assertRaises(ValueError, sample_tree().decision_path, [[]])

    def test_gather_leaf_rows_against_apply(self):
        """Each row gets its leaf's row of the table, bit for bit, one row and
        many (the pool, the packed walk), both ways at a missing left child;
        where apply fails, the gather fails with apply's error. The table is
        the tree's own value column, and under Python 3 also one whose rows
        all differ, which a row of the wrong node cannot match."""
        saw_error = False
        for name, max_depth, rows, labels, probe in CASES[:40]:
            ids, n_labels = dense(labels)
            tree = _core.grow(rows, ids, n_labels, max_depth=max_depth, class_rules=True)
            n = tree.node_count
            tables = [(tree.value, n_labels)]
            if PY3:
                distinct = struct.pack("=%dd" % (2 * n), *[i + c / 4.0 for i in range(n) for c in (1, 2)])
                tables.append((memoryview(distinct).cast("B").cast("d", (n, 2)), 2))
            probe = probe + [probe[0][:-1]]
            for table, width in tables:
                node_rows = items(table)
                for follow in (True, False):
                    for batch in (probe[:1], probe * 40):
                        leaves = outcome(lambda: values(tree.apply(batch, follow)))
                        gathered = outcome(lambda: items(tree.gather_leaf_rows(batch, table, follow)))
                        if leaves[0] != "ok":
                            saw_error = True
                            self.assertEqual(gathered, leaves, name)
                            continue
                        expected = [bits for leaf in leaves[1]
                                    for bits in node_rows[leaf * width:(leaf + 1) * width]]
                        # Compared whole, not diffed: a diff of thousands of items takes minutes.
                        self.assertEqual(gathered[0], "ok", name)
                        wrong = [i for i, (a, b) in enumerate(zip(gathered[1], expected)) if a != b]
                        self.assertEqual((len(gathered[1]), wrong[:1]), (len(expected), []), name)
                        shape = memoryview(tree.gather_leaf_rows(batch, table, follow)).shape
                        self.assertEqual(tuple(shape), (len(batch), width), name)
        self.assertTrue(saw_error)

    def test_deep_tree(self):
        """A class model 3,000 levels deep along its right children: walked,
        pickled and read back without recursion."""
        tree = _core.tree_from_class_state(chain_state(3000))
        self.assertEqual(tree.max_depth, 3000)
        self.assertEqual(values(tree.apply([[5000.0], [0.5]])), [6000, 1])
        indptr, indices = tree.decision_path([[5000.0]])
        self.assertEqual(len(values(indices)), 3001)
        again = pickle.loads(pickle.dumps(tree, pickle.HIGHEST_PROTOCOL))
        self.assertEqual(items(again.children_right), items(tree.children_right))


class StateTest(unittest.TestCase):

    def test_pickle_round_trip(self):
        weighted = _core.grow([[0.0, NAN], [1.0, -0.0], [2.0, INF], [3.0, 1.0]], [0, 1, 1, 0], 3,
                              sample_weight=[0.5, 1.5, 2.0, 0.0])
        for tree in (sample_tree(), weighted,
                     _core.tree_from_class_state(class_model(
                         0, [[1.0], [1.0], [1.0], [2.0]], [1, 2, 2, 2]).__reduce__()[2])):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                again = pickle.loads(pickle.dumps(tree, protocol))
                for column in NODE_COLUMNS + STATISTICS:
                    self.assertEqual(items(getattr(again, column)), items(getattr(tree, column)))
                for attribute in ("node_count", "n_features", "n_labels", "max_depth", "labels",
                                  "params", "has_statistics"):
                    self.assertEqual(getattr(again, attribute), getattr(tree, attribute))
            self.assertEqual(items(copy.deepcopy(tree).threshold), items(tree.threshold))
        function, (state,) = weighted.__reduce__()
        self.assertIs(function, _core._tree_from_state)
        self.assertEqual(_core._tree_from_state(state).__reduce__()[1][0], state)

    def test_damaged_states_are_refused(self):
        state = bytes(sample_tree().__reduce__()[1][0])
        n_nodes = sample_tree().node_count
        body = 120 + 4 * sample_tree().n_labels  # the header and the labels (tree_state.h)

        def at(offset, data):
            return state[:offset] + data + state[offset + len(data):]

        damages = [
            (state[:-1], "trailing bytes" if False else "truncated"),
            (state + b"\0", "trailing bytes"),
            (at(0, b"\x89KDT"), "unknown magic"),
            (at(4, struct.pack("<I", 9)), "unknown format version 9"),
            (at(96, struct.pack("<Q", 2 ** 62)), "truncated"),
            (at(body, struct.pack("<q", 5)), "has its left child at 5"),
            (at(body + 8 * n_nodes, struct.pack("<q", 0)), "has its right child at 0"),
            (at(body + 16 * n_nodes, struct.pack("<q", 99)), "tests feature 99"),
            (b"", "truncated"),
        ]
        for damaged, fragment in damages:
            with self.assertRaises(ValueError) as caught:
                _core._tree_from_state(damaged)
            self.assertIn("Invalid model state", str(caught.exception))
            self.assertIn(fragment, str(caught.exception))
        self.assertRaises(TypeError, _core._tree_from_state, None)
        self.assertRaises(TypeError, _core._tree_from_state, u"text")


class ArgumentTest(unittest.TestCase):

    ROWS = [[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]]

    def test_grow_refuses_bad_arguments(self):
        rows = self.ROWS
        cases = [
            ((rows, [0, 1, 1], 0), {}, ValueError, "n_labels must be from 1"),
            ((rows, [0, 1, 2], 2), {}, ValueError, "y[2] is 2"),
            ((rows, [0, -1, 1], 2), {}, ValueError, "y[1] is -1"),
            ((rows, [0, 1], 2), {}, ValueError, "X has 3 rows but y has 2 labels"),
            (([[0.0], [1.0, 2.0]], [0, 1], 2), {}, ValueError, "same length"),
            (([], [], 2), {}, ValueError, "no rows"),
            ((rows, [0, 1, 1], 2), {"criterion": "log_loss"}, ValueError, "'gini' or 'entropy'"),
            ((rows, [0, 1, 1], 2), {"criterion": 1}, TypeError, "criterion must be a string"),
            ((rows, [0, 1, 1], 2), {"max_depth": -1}, ValueError, "max_depth must not be negative"),
            ((rows, [0, 1, 1], 2), {"max_depth": 2 ** 64}, ValueError, "max_depth must be below"),
            ((rows, [0, 1, 1], 2), {"max_depth": 1.5}, TypeError, "max_depth must be an integer"),
            ((rows, [0, 1, 1], 2), {"seed": "1"}, TypeError, "seed must be an integer"),
            ((rows, [0, 1, 1], 2), {"min_samples_split": 1}, ValueError, "min_samples_split"),
            ((rows, [0, 1, 1], 2), {"min_weight_leaf": -0.5}, ValueError, "min_weight_leaf"),
            ((rows, [0, 1, 1], 2), {"min_weight_leaf": "x"}, TypeError, "min_weight_leaf must be a number"),
            ((rows, [0, 1, 1], 2), {"min_impurity_decrease": NAN}, ValueError, "min_impurity_decrease"),
            ((rows, [0, 1, 1], 2), {"max_leaf_nodes": 1}, ValueError, "max_leaf_nodes"),
            ((rows, [0, 1, 1], 2), {"sample_weight": [1.0, -1.0, 1.0]}, ValueError, "sample_weight[1] is -1"),
            ((rows, [0, 1, 1], 2), {"sample_weight": [1.0, NAN, 1.0]}, ValueError, "sample_weight[1] is nan"),
            ((rows, [0, 1, 1], 2), {"sample_weight": [1.0, 1.0]}, ValueError, "sample_weight has 2 weights"),
            ((rows, [0, 1, 1], 2), {"sample_weight": 3.0}, TypeError, "sample_weight must be None"),
            ((rows, [0, 1, 1], 2), {"sample_weight": ["a", 1.0, 1.0]}, TypeError, "must be a number"),
            ((rows, [0, 1, 1], 2), {"colour": 1}, TypeError, "unexpected keyword argument 'colour'"),
            ((rows, [0, 1, 1]), {}, TypeError, "missing required argument 'n_labels'"),
            ((rows, [0, 1, 1], 2), {"y": [0, 1, 1]}, TypeError, "multiple values for argument 'y'"),
            ((rows, [0, 1, 1], 2) + (None,) * 12, {}, TypeError, "at most 14"),
        ]
        for args, kwargs, error, fragment in cases:
            with self.assertRaises(error) as caught:
                _core.grow(*args, **kwargs)
            self.assertIn(fragment, str(caught.exception), (args[2:], kwargs))

    def test_keywords_by_name_and_buffers(self):
        import array
        rows = self.ROWS
        by_name = _core.grow(X=rows, y=[0, 1, 1], n_labels=2, class_rules=True)
        as_buffers = _core.grow(rows, array.array("i", [0, 1, 1]), 2,
                                sample_weight=array.array("d", [1.0, 1.0, 1.0]), class_rules=True)
        self.assertEqual(items(by_name.threshold), items(as_buffers.threshold))
        self.assertEqual(items(by_name.value), items(as_buffers.value))
        self.assertEqual(values(by_name.apply(X=rows, follow=False)), values(by_name.apply(rows)))

    def test_follow_is_the_default(self):
        # Identical rows of mixed labels: the root's split sends nothing left.
        tree = _core.grow([[5.0], [5.0], [5.0]], [0, 1, 1], 2, class_rules=True)
        self.assertEqual(values(tree.children_left), [-1, -1])
        self.assertEqual(values(tree.apply([[1.0], [6.0]])), [1, 1])
        self.assertEqual(values(tree.decision_path([[1.0]])[1]), [0, 1])
        for call in (lambda: tree.apply([[1.0]], False), lambda: tree.decision_path([[1.0]], False)):
            self.assertEqual(outcome(call), ("ValueError", "Expected a left child node!"))

    def test_value_has_a_column_per_label_id(self):
        tree = _core.grow([[0.0], [1.0], [2.0], [3.0]], [2, 0, 2, 2], 4,
                          sample_weight=[1.0, 0.5, 2.0, 0.25])
        self.assertEqual(tree.labels, (0, 1, 2, 3))
        self.assertEqual(tree.n_labels, 4)
        self.assertEqual(values(tree.value)[:4], [0.5, 0.0, 3.25, 0.0])
        self.assertEqual(values(tree.weighted_n_node_samples)[0], 3.75)
        self.assertEqual(values(tree.n_node_samples)[0], 4)

    def test_tree_methods_refuse_bad_arguments(self):
        tree = sample_tree()
        self.assertRaises(TypeError, tree.apply)
        self.assertRaises(TypeError, tree.apply, [[0.0]], True, 3)
        self.assertRaises(TypeError, tree.apply, [[0.0]], colour=1)
        self.assertRaises(TypeError, tree.apply, 3.0)
        other = _core.grow([[0.0], [1.0], [2.0], [3.0]], [0, 1, 0, 1], 2)
        for table, error, words in (
                (None, TypeError, "C-contiguous float64"),
                ([[0.0]] * tree.node_count, TypeError, "C-contiguous float64"),
                (tree.threshold, TypeError, "C-contiguous float64"),  # float32, one dimension
                (tree.children_left, TypeError, "C-contiguous float64"),
                (other.value, ValueError, "the tree needs (%d, width >= 1)" % tree.node_count)):
            with self.assertRaises(error) as caught:
                tree.gather_leaf_rows([[0.0]], table)
            self.assertIn(words, str(caught.exception))
        self.assertRaises(TypeError, tree.gather_leaf_rows, [[0.0]])
        self.assertRaises(TypeError, tree.gather_leaf_rows, [[0.0]], tree.value, True, 3)
        if np is not None:
            value = np.asarray(tree.value)
            for table in (np.asfortranarray(np.hstack([value, value])),
                          value.astype(np.float32), value.astype(">f8")):
                self.assertRaises(TypeError, tree.gather_leaf_rows, [[0.0]], table)
            self.assertRaises(ValueError, tree.gather_leaf_rows, [[0.0]], value[:, :0])
        self.assertRaises(TypeError, _core.Tree)
        self.assertRaises(ValueError, tree.pruned, -1.0)
        self.assertRaises(ValueError, tree.pruned, NAN)
        self.assertRaises(TypeError, tree.pruned, "x")
        without = _core.tree_from_class_state(class_model(0, [[1.0], [2.0], [3.0]], [0, 1, 1]).__reduce__()[2])
        for call in (lambda: without.pruned(0.0), without.pruning_path):
            with self.assertRaises(ValueError) as caught:
                call()
            self.assertIn("statistics", str(caught.exception))
        self.assertRaises(AttributeError, setattr, tree, "node_count", 3)


class BufferTest(unittest.TestCase):

    def test_columns_export_their_shape(self):
        tree = _core.grow([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0], [4.0, 5.0]],
                          [0, 1, 0, 1, 1], 3)
        n = tree.node_count
        formats = dict([(c, "q") for c in INT64_COLUMNS + ("n_node_samples",)] +
                       [("threshold", "f"), ("split_cost", "f"), ("label", "i"),
                        ("impurity", "d"), ("weighted_n_node_samples", "d"), ("value", "d")])
        for column, code in formats.items():
            view = memoryview(getattr(tree, column))
            self.assertEqual(view.format, code, column)
            self.assertTrue(view.readonly, column)
            shape = (n, 3) if column == "value" else (n,)
            self.assertEqual(tuple(view.shape), shape, column)
            self.assertEqual(tuple(view.strides), tuple(s * view.itemsize for s in
                                                        ((3, 1) if column == "value" else (1,))))
        self.assertEqual(len(tree.children_left), n)
        applied = memoryview(tree.apply([[0.0, 0.0]] * 3))
        self.assertEqual((applied.format, tuple(applied.shape)), ("q", (3,)))

    def test_a_column_outlives_its_tree(self):
        tree = sample_tree()
        expected = items(tree.threshold)
        column = tree.threshold
        del tree
        self.assertEqual(items(column), expected)

    @unittest.skipIf(np is None, "numpy is not installed")
    def test_numpy_views_share_the_trees_memory(self):
        tree = _core.grow(np.arange(40, dtype=np.float32).reshape(20, 2), np.arange(20) % 3, 3)
        for column in NODE_COLUMNS + STATISTICS:
            first = np.asarray(getattr(tree, column))
            second = np.asarray(getattr(tree, column))
            self.assertTrue(np.shares_memory(first, second), column)
            self.assertFalse(first.flags.writeable, column)
        value = np.asarray(tree.value)
        self.assertEqual(value.shape, (tree.node_count, 3))
        self.assertEqual(value.dtype, np.float64)
        self.assertEqual(value[0].sum(), 20)
        self.assertEqual(np.asarray(tree.apply(np.zeros((4, 2), np.float32))).dtype, np.int64)

    @unittest.skipIf(np is None, "numpy is not installed")
    def test_arrays_of_every_layout_give_the_lists_tree(self):
        name, max_depth, rows, labels, probe = CASES[3]
        ids, n_labels = dense(labels)
        from_lists = _core.grow(rows, ids, n_labels, class_rules=True)
        c_order = np.array(rows, np.float32)
        layouts = [c_order, np.array(rows, np.float64), np.asfortranarray(c_order),
                   np.repeat(c_order, 2, axis=1)[:, ::2]]
        for x in layouts:
            for y in (np.array(ids, np.int64), np.array(ids, np.int32), ids):
                tree = _core.grow(x, y, n_labels, class_rules=True)
                for column in NODE_COLUMNS + STATISTICS:
                    self.assertEqual(items(getattr(tree, column)), items(getattr(from_lists, column)),
                                     (x.dtype, x.flags.c_contiguous, column))
            self.assertEqual(values(from_lists.apply(x)), values(from_lists.apply(rows)))


class LockTest(unittest.TestCase):

    def test_other_threads_run_during_grow_and_apply(self):
        """Another Python thread gets the interpreter lock while this one is
        inside grow and inside apply (CallWatch: it can get the lock only
        where the call lets it go); a call that ended before the other thread
        was scheduled is made again."""
        rows = [[float((i * 7919) % 101), float((i * 104729) % 37)] for i in range(20000)]
        labels = [int(row[0] > 50) + int(row[1] > 18) for row in rows]
        tree = _core.grow(rows, labels, 3)
        with CallWatch() as watch:
            for call in (lambda: _core.grow(rows, labels, 3),
                         lambda: tree.apply(rows),
                         lambda: tree.decision_path(rows)):
                while True:
                    watch.during(call)
                    if watch.acted:
                        break


class Interrupted(Exception):
    pass


class SignalTest(unittest.TestCase):

    def setUp(self):
        self.previous = signal.signal(signal.SIGALRM, signal.SIG_DFL)

    def tearDown(self):
        signal.signal(signal.SIGALRM, self.previous)

    def test_a_signal_stops_grow_and_the_walks(self):
        """A SIGALRM sent from another thread while the call works without
        the lock (CallWatch) runs its handler inside the call, whose exception
        ends the call. The handler tells inside from after by the references
        to the rows: the call's arguments hold one more while it runs. A
        signal handled only after the call returned raises nothing, and the
        call is made again. With numpy the rows are float32 arrays read in
        place, so that the signal reaches the native work itself (lists are
        converted first, and the conversion looks for signals too)."""
        rows = [[float((i * 7919) % 1009), float((i * 104729) % 37)] for i in range(200000)]
        labels = [int(row[0] > 500) + int(row[1] > 18) for row in rows]
        many = rows * 10
        if np is not None:
            rows, many = np.array(rows, np.float32), np.array(many, np.float32)
        tree = _core.grow(rows, labels, 3)
        watched = {}

        def handler(signum, frame):
            if sys.getrefcount(watched["rows"]) > watched["outside"]:
                raise Interrupted()

        signal.signal(signal.SIGALRM, handler)
        with CallWatch(lambda: os.kill(os.getpid(), signal.SIGALRM)) as watch:
            for x, call in ((rows, lambda: _core.grow(rows, labels, 3)),
                            (many, lambda: tree.apply(many)),
                            (many, lambda: tree.decision_path(many))):
                watched["rows"] = x
                watched["outside"] = sys.getrefcount(x)
                while True:
                    try:
                        watch.during(call)
                    except Interrupted:
                        break
        # Nothing of the interrupted calls stays behind.
        self.assertEqual(values(tree.apply(rows[:100])),
                         values(_core.grow(rows, labels, 3).apply(rows[:100])))


if __name__ == "__main__":
    unittest.main()
