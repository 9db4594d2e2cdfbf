# -*- coding: utf-8 -*-
"""The package's native growth (kavro_tree._core.grow) against the reference
grower (tests/oracle/reference_tree.py), column for column and bit for bit,
on many small awkward sets under every growth option and the combinations
where options meet (best-first growth with splits that send nothing left, the
feature draw under best-first growth, weights with the weight and decrease
limits, entropy with weights), every training row walking to the leaf that
holds it. And a property that needs no reference:
integer weights grow the tree of as many consecutive copies of each row.

Valid under Python 2.7 and Python 3; numpy only widens the inputs tried."""
import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'oracle'))

import reference_tree  # noqa: E402

try:
    import numpy
except ImportError:
    numpy = None


def find_core():
    """The native module, or None when it is not built. A module that is
    there but fails to import fails the suite."""
    import kavro_tree
    if sys.version_info[0] >= 3:
        import importlib.util
        if importlib.util.find_spec('kavro_tree._core') is None:
            return None
    else:
        import imp
        try:
            imp.find_module('_core', list(kavro_tree.__path__))
        except ImportError:
            return None
    from kavro_tree import _core
    return _core


_core = find_core()
NO_CORE = 'kavro_tree._core is not built here: nothing to hold to the reference grower'

NAN = float('nan')
INF = float('inf')
U64_MAX = 2 ** 64 - 1
VALUES = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 2.5, 1.0, INF, -INF, NAN, -NAN, 1e-45, 3.4e38]
WEIGHTS = [0.0, 0.1, 0.25, 0.3, 0.5, 1.0, 1.0, 1.5, 2.0, 3.0, 7.25, 1e-3]

INT_COLUMNS = ('children_left', 'children_right', 'feature', 'depth', 'label', 'n_node_samples')
FLOAT_COLUMNS = ('threshold', 'split_cost', 'weighted_n_node_samples', 'impurity', 'value')
BITS_OF = {'f': 'I', 'd': 'Q'}
GROWTH_KEYS = ('criterion', 'max_depth', 'min_samples_split', 'min_samples_leaf',
               'min_weight_leaf', 'min_impurity_decrease', 'max_features', 'seed',
               'max_leaf_nodes', 'class_rules')
# grow's defaults, as the Tree's params must report them.
DEFAULTS = {'criterion': 'gini', 'max_depth': 0, 'min_samples_split': 2, 'min_samples_leaf': 1,
            'min_weight_leaf': 0.0, 'min_impurity_decrease': 0.0, 'max_features': 0, 'seed': 0,
            'max_leaf_nodes': 0, 'class_rules': False}


def read_column(tree, name):
    """(format letter, values) of a column: floats as their bits, so that
    comparisons are exact (NaN, -0.0)."""
    return read_buffer(getattr(tree, name))


def read_buffer(exporter):
    view = memoryview(exporter)
    letter = view.format.lstrip('@=<')
    data = view.tobytes()
    count = len(data) // view.itemsize
    return letter, list(struct.unpack('=%d%s' % (count, BITS_OF.get(letter, letter)), data))


def float_bits(values, letter):
    return list(struct.unpack('=%d%s' % (len(values), BITS_OF[letter]),
                              struct.pack('=%d%s' % (len(values), letter), *values)))


def from_bits(bits, letter):
    return struct.unpack('=' + letter, struct.pack('=' + BITS_OF[letter], bits))[0]


def sample_set(rng, n_rows=None, n_features=None, n_labels=None):
    n_features = n_features or rng.randint(1, 5)
    n_rows = n_rows or rng.randint(1, 40)
    n_labels = n_labels or rng.randint(1, 4)
    pool = rng.sample(VALUES, rng.randint(2, len(VALUES)))
    rows = [[rng.choice(pool) for _ in range(n_features)] for _ in range(n_rows)]
    y = [rng.randrange(n_labels) for _ in range(n_rows)]
    return rows, y, n_labels + rng.choice([0, 0, 0, 1])  # now and then a label no row has


def sample_weights(rng, n_rows, kind):
    if kind == 'ints':
        # Whole weights below 256 are swept from bytes, larger ones as doubles.
        choices = [0, 1, 1, 2, 3, 5] if rng.random() < 0.7 else [0, 1, 255, 256, 1000, 70000]
        weights = [rng.choice(choices) for _ in range(n_rows)]
    elif kind == 'no zeros':
        weights = [rng.choice(WEIGHTS[1:]) for _ in range(n_rows)]
    else:
        weights = [rng.choice(WEIGHTS) for _ in range(n_rows)]
    if not any(weights):
        weights[rng.randrange(n_rows)] = 1.0
    return weights


def random_options(rng, n_features):
    """A random combination of every option."""
    options = {
        'criterion': rng.choice(['gini', 'entropy']),
        'max_depth': rng.choice([0, 0, 0, 1, 2, 3, 5]),
        'min_samples_split': rng.choice([2, 2, 3, 4, 7]),
        'min_samples_leaf': rng.choice([0, 1, 1, 2, 3]),
        'min_weight_leaf': rng.choice([0.0, 0.0, 0.5, 1.0, 2.5]),
        'min_impurity_decrease': rng.choice([0.0, 0.0, -1.0, 1e-3, 0.02, 0.1]),
        'max_features': rng.choice([0, 0, 1, 2, n_features - 1, n_features, n_features + 1]),
        'seed': rng.choice([0, 1, U64_MAX, rng.getrandbits(64)]),
        'max_leaf_nodes': rng.choice([0, 0, 2, 3, 5, 9, 100]),
    }
    weight_kind = rng.choice([None, None, 'floats', 'ints', 'no zeros'])
    return options, weight_kind


# Each option on its own, and the pairs where growth's rules meet.
OPTION_TABLE = [
    ('defaults', {}, None),
    ('entropy', {'criterion': 'entropy'}, None),
    ('depth limit', {'max_depth': 3}, None),
    ('min_samples_split', {'min_samples_split': 6}, None),
    ('min_samples_leaf 0', {'min_samples_leaf': 0}, None),
    ('min_samples_leaf 3', {'min_samples_leaf': 3}, None),
    ('weights', {}, 'floats'),
    ('integer weights', {}, 'ints'),
    ('entropy, weights', {'criterion': 'entropy'}, 'floats'),
    ('min_weight_leaf', {'min_weight_leaf': 1.5}, 'floats'),
    ('min_weight_leaf, unit weights', {'min_weight_leaf': 2.0}, None),
    ('min_impurity_decrease', {'min_impurity_decrease': 0.02}, None),
    ('min_impurity_decrease, entropy, weights',
     {'min_impurity_decrease': 0.05, 'criterion': 'entropy'}, 'floats'),
    ('max_features 1', {'max_features': 1}, None),
    ('max_features 2, seeded', {'max_features': 2, 'seed': 12345678901234567890}, None),
    ('max_features 1, largest seed', {'max_features': 1, 'seed': U64_MAX}, None),
    ('best first', {'max_leaf_nodes': 4}, None),
    ('best first, weights', {'max_leaf_nodes': 6}, 'floats'),
    ('best first, min_samples_leaf 0', {'max_leaf_nodes': 5, 'min_samples_leaf': 0}, None),
    ('best first, max_features', {'max_leaf_nodes': 6, 'max_features': 1, 'seed': 99}, None),
    ('best first, decrease', {'max_leaf_nodes': 8, 'min_impurity_decrease': 0.01}, None),
    ('best first, depth limit', {'max_leaf_nodes': 7, 'max_depth': 3}, None),
    ('min_samples_leaf 0, depth limit', {'min_samples_leaf': 0, 'max_depth': 4}, None),
]

# The class's rules, under which the other options are ignored.
CLASS_RULES_TABLE = [
    ('class rules', {'class_rules': True}),
    ('class rules, depth limit', {'class_rules': True, 'max_depth': 3}),
    ('class rules, depth limit 1', {'class_rules': True, 'max_depth': 1}),
    ('class rules, other options ignored',
     {'class_rules': True, 'criterion': 'entropy', 'min_samples_leaf': 4, 'max_features': 1,
      'max_leaf_nodes': 3, 'min_impurity_decrease': 0.5}),
]


# Small sets where one rule decides: (name, rows, y, n_labels, options, weights).
REPEATED = [[5.0, 5.0]] * 4
SHAPED = [
    ('one row', [[1.0]], [0], 1, {}, None),
    ('one row, class rules', [[1.0]], [0], 2, {'class_rules': True}, None),
    # Nothing can go left: the chain-end leaf, under each way of growing.
    ('repeated rows', REPEATED, [0, 1, 2, 0], 3, {'min_samples_leaf': 0}, None),
    ('repeated rows, depth limit', REPEATED, [0, 1, 2, 0], 3,
     {'min_samples_leaf': 0, 'max_depth': 4}, None),
    ('repeated rows, best first', REPEATED, [0, 1, 2, 0], 3,
     {'min_samples_leaf': 0, 'max_leaf_nodes': 3}, None),
    ('repeated rows, no split allowed', REPEATED, [0, 1, 2, 0], 3, {}, None),
    ('NaN feature beside a useful one', [[NAN, float(i % 3)] for i in range(9)],
     [i % 3 for i in range(9)], 3, {'min_samples_leaf': 0}, None),
    # The weight of a group is W - W_L, W summed in feature 0's order and W_L
    # in feature 1's: a right group of zero weight is left a residue.
    ('weight residues', [[0.0, 2.0], [1.0, 1.0], [2.0, 0.0], [3.0, 3.0]], [0, 1, 0, 1], 2,
     {'min_samples_leaf': 0}, [0.3, 0.2, 0.1, 0.0]),
    ('weight residues, reversed', [[2.0, 0.0], [1.0, 1.0], [0.0, 2.0], [3.0, 3.0]],
     [0, 1, 0, 1], 2, {'min_samples_leaf': 0, 'criterion': 'entropy'}, [0.1, 0.2, 0.3, 0.0]),
    # Here a right group's weight comes out a little below 0, which fails the
    # weight rule although min_weight_leaf is 0.
    ('negative weight residue', [[4.0, 1.0], [3.0, 0.0], [4.0, 0.0], [2.0, 0.0], [0.0, 0.0]],
     [1, 0, 0, 0, 0], 2, {'min_samples_leaf': 0, 'criterion': 'entropy'},
     [1e-17, 0.1, 0.6, 0.3, 0.3]),
    # Weights below the smallest normal double: log2 takes its scaled path.
    ('subnormal weights, entropy', [[0.0], [1.0], [2.0], [3.0]], [0, 1, 1, 0], 2,
     {'criterion': 'entropy'}, [1e-310, 3e-310, 2e-310, 1e-309]),
    ('every weight but one zero', [[float(i)] for i in range(6)], [0, 1, 0, 1, 1, 0], 2, {},
     [0.0, 0.0, 2.5, 0.0, 0.0, 0.0]),
    ('heaviest label ties', [[float(i)] for i in range(4)], [1, 0, 1, 0], 2,
     {'max_depth': 1}, None),
    ('pure node splits only without the pure stop', [[float(i)] for i in range(5)], [1] * 5, 2,
     {'class_rules': True}, None),
    ('largest seed, one feature drawn', [[float(i % 2), float(i % 3), float(i // 3)]
                                         for i in range(12)],
     [0, 1, 2, 0, 0, 1, 2, 2, 1, 0, 1, 2], 3, {'max_features': 1, 'seed': U64_MAX}, None),
]


# Thousands of classes of a few rows each (the sweeps bound candidates'
# costs differently once a node holds many classes): (name, rows, classes,
# distinct values per feature, options, weight kind). A third of the rows
# belong to three large classes that follow feature 0, so that splits differ
# in worth; the rest to classes of a row or two. With one row per class
# ('n_rows' classes, the labels a permutation) every split of a node has the
# same exact Gini cost, and the float costs differ only in their rounding:
# ties and near ties everywhere.
MANY_CLASSES = [
    ('gini', 1200, 1000, 24, {'max_depth': 4}, None),
    ('gini, whole weights', 1200, 1000, 24, {'max_depth': 4}, 'ints'),
    ('gini, weights', 1200, 1000, 24, {'max_depth': 4}, 'floats'),
    ('entropy', 1200, 1000, 24, {'max_depth': 4, 'criterion': 'entropy'}, None),
    ('entropy, whole weights', 1200, 1000, 24, {'max_depth': 4, 'criterion': 'entropy'}, 'ints'),
    ('entropy, weights', 1200, 1000, 24, {'max_depth': 4, 'criterion': 'entropy'}, 'floats'),
    ('class rules', 1500, 1200, 20, {'class_rules': True, 'max_depth': 4}, None),
    ('min_samples_leaf 0, best first', 800, 600, 40,
     {'min_samples_leaf': 0, 'max_leaf_nodes': 10}, None),
    ('a class per row', 300, 'n_rows', 300, {'max_depth': 3}, None),
    ('a class per row, class rules', 300, 'n_rows', 300, {'class_rules': True, 'max_depth': 3},
     None),
    ('a class per row, whole weights', 300, 'n_rows', 300, {'max_depth': 3}, 'ints'),
    ('a class per row, weights', 300, 'n_rows', 300, {'max_depth': 3}, 'floats'),
    ('a class per row, weights of a tenth', 300, 'n_rows', 300, {'max_depth': 3}, 'tenths'),
    ('a class per row, entropy', 300, 'n_rows', 300, {'max_depth': 3, 'criterion': 'entropy'},
     'ints'),
]


def many_classes_set(rng, n_rows, n_classes, n_values, weight_kind):
    """(rows, y, labels, weights) of a case of MANY_CLASSES."""
    rows = [[float(rng.randrange(n_values)), float(rng.randrange(n_values))]
            for _ in range(n_rows)]
    if n_classes == 'n_rows':
        n_classes = n_rows
        y = list(range(n_rows))
        rng.shuffle(y)
    else:
        y = [int(row[0]) * 3 // n_values if rng.random() < 1.0 / 3 else rng.randrange(3, n_classes)
             for row in rows]
    if weight_kind == 'tenths':
        weights = [0.1] * n_rows  # fractional, yet every split costs the same again
    else:
        weights = None if weight_kind is None else sample_weights(rng, n_rows, weight_kind)
    return rows, y, n_classes, weights


class CoreCase(object):
    def __init__(self, rows, y, n_labels, options, weights, as_numpy=False, name=''):
        self.name = name
        self.rows, self.y, self.n_labels = rows, y, n_labels
        self.options, self.weights, self.as_numpy = options, weights, as_numpy

    def __str__(self):
        return '%soptions %r, weights %r, rows %r, y %r, n_labels %d%s' % (
            self.name + ': ' if self.name else '', sorted(self.options.items()), self.weights,
            self.rows, self.y, self.n_labels, ' (numpy inputs)' if self.as_numpy else '')

    def core_tree(self):
        x, y, weights = self.rows, self.y, self.weights
        if self.as_numpy:
            x = numpy.array(x, dtype=numpy.float32)
            y = numpy.array(y, dtype=numpy.int64)
            weights = None if weights is None else numpy.array(weights, dtype=numpy.float64)
        return _core.grow(x, y, self.n_labels, sample_weight=weights, **self.options)

    def reference(self, value_labels):
        return reference_tree.grow(self.rows, self.y, sample_weight=self.weights,
                                   value_labels=value_labels, **self.options)


def difference(case):
    """How the native tree of `case` differs from the reference's, or None."""
    tree = case.core_tree()
    labels = list(tree.labels)
    if (sorted(set(labels)) != labels or not set(case.y) <= set(labels) <= set(range(case.n_labels))
            or len(labels) != tree.n_labels):
        return 'labels %r (n_labels %d): not ascending ids covering y' % (labels, tree.n_labels)
    if not tree.has_statistics:
        return 'no statistics'
    expected = case.reference(labels)
    for name in ('node_count', 'n_features', 'max_depth'):
        if expected[name] != getattr(tree, name):
            return '%s: reference %r, native %r' % (name, expected[name], getattr(tree, name))
    if not case.options.get('class_rules'):
        for key in GROWTH_KEYS:
            if case.options.get(key, DEFAULTS[key]) != tree.params[key]:
                return 'params[%r] is %r' % (key, tree.params[key])
    for name in INT_COLUMNS + FLOAT_COLUMNS:
        letter, got = read_column(tree, name)
        want = expected[name]
        if name == 'value':
            want = [v for row in want for v in row]
        if name in FLOAT_COLUMNS:
            want = float_bits(want, letter)
        if got == want:
            continue
        show = (lambda b: b) if name in INT_COLUMNS else (lambda b: from_bits(b, letter))
        if len(got) != len(want):
            return '%s has %d entries, the reference %d' % (name, len(got), len(want))
        at = next(i for i in range(len(got)) if got[i] != want[i])
        return '%s differs first at %d: reference %r, native %r (reference %r, native %r)' % (
            name, at, show(want[at]), show(got[at]), [show(v) for v in want],
            [show(v) for v in got])
    # Every training row walks to the leaf that holds it.
    leaves = read_buffer(tree.apply(case.rows))[1]
    if leaves != expected['leaf_of_sample']:
        return 'apply of the training rows: %r, the reference %r' % (leaves,
                                                                  expected['leaf_of_sample'])
    return None


@unittest.skipIf(_core is None, NO_CORE)
class CoreMatchesReferenceTest(unittest.TestCase):
    longMessage = True

    def check_all(self, cases):
        """Every case compared; the failure counts them all and shows the
        first few, so that one fault does not hide another."""
        cases = list(cases)
        differing = []
        for case in cases:
            try:
                found = difference(case)
            except Exception as error:  # pylint: disable=broad-except
                found = 'raised %s: %s' % (type(error).__name__, error)
            if found is not None:
                differing.append('%s: %s' % (case, found))
        if differing:
            self.fail('%d of %d cases differ; the first:\n%s' % (
                len(differing), len(cases), '\n'.join(differing[:3])))

    def test_shaped_sets(self):
        self.check_all(CoreCase(rows, y, n_labels, options, weights, name=name)
                       for name, rows, y, n_labels, options, weights in SHAPED
                       if not options.get('class_rules'))

    def test_class_rules(self):
        cases = [CoreCase(rows, y, n_labels, options, weights, name=name)
                 for name, rows, y, n_labels, options, weights in SHAPED
                 if options.get('class_rules')]
        rng = random.Random(1231)
        for name, options in CLASS_RULES_TABLE:
            for number in range(150):
                rows, y, n_labels = sample_set(rng)
                cases.append(CoreCase(rows, y, n_labels, dict(options), None,
                                      as_numpy=numpy is not None and number % 3 == 0, name=name))
        self.check_all(cases)

    def test_each_option(self):
        rng = random.Random(20261231)
        for name, options, weight_kind in OPTION_TABLE:
            cases = []
            for number in range(120):
                rows, y, n_labels = sample_set(rng)
                weights = None if weight_kind is None else sample_weights(rng, len(rows),
                                                                          weight_kind)
                cases.append(CoreCase(rows, y, n_labels, dict(options), weights,
                                      as_numpy=numpy is not None and number % 3 == 0, name=name))
            self.check_all(cases)

    def random_cases(self, seed, count, n_rows=None, n_features=None, numpy_every=4):
        rng = random.Random(seed)
        for number in range(count):
            rows, y, n_labels = sample_set(rng, n_rows=n_rows and rng.randint(*n_rows),
                                           n_features=n_features)
            options, weight_kind = random_options(rng, len(rows[0]))
            weights = None if weight_kind is None else sample_weights(rng, len(rows), weight_kind)
            yield CoreCase(rows, y, n_labels, options, weights,
                           as_numpy=numpy is not None and number % numpy_every == 0)

    def test_random_combinations(self):
        self.check_all(self.random_cases(31122026, 1500))

    def test_many_classes(self):
        rng = random.Random(4242)
        cases = []
        for name, n_rows, n_classes, n_values, options, weight_kind in MANY_CLASSES:
            rows, y, n_labels, weights = many_classes_set(rng, n_rows, n_classes, n_values,
                                                          weight_kind)
            cases.append(CoreCase(rows, y, n_labels, dict(options), weights, name=name))
        self.check_all(cases)

    def test_larger_sets(self):
        # Deeper trees, more ties between nodes of equal priority.
        self.check_all(self.random_cases(777, 12, n_rows=(80, 150), n_features=3))


def copies_of(rows, y, weights):
    """Each row and label repeated as often as its integer weight, in place."""
    out_rows, out_y = [], []
    for row, label, w in zip(rows, y, weights):
        out_rows.extend([row] * w)
        out_y.extend([label] * w)
    return out_rows, out_y


def integer_weight_cases(seed, count):
    """(options, rows, y, n_labels, weights) with weights 1..4 and the options
    that do not count rows (the counting ones, and the feature draw, which
    numbers samples, must be the defaults)."""
    rng = random.Random(seed)
    for _ in range(count):
        rows, y, n_labels = sample_set(rng, n_rows=rng.randint(1, 25))
        weights = [rng.choice([1, 1, 2, 3, 4]) for _ in rows]
        options = {'criterion': rng.choice(['gini', 'entropy']),
                   'max_depth': rng.choice([0, 0, 2, 4]),
                   'max_leaf_nodes': rng.choice([0, 0, 3, 6]),
                   'min_impurity_decrease': rng.choice([0.0, 0.0, 0.01])}
        yield options, rows, y, n_labels, weights


@unittest.skipIf(_core is None, NO_CORE)
class IntegerWeightsAreCopiesTest(unittest.TestCase):
    longMessage = True

    def test_integer_weights_grow_the_tree_of_copies(self):
        for options, rows, y, n_labels, weights in integer_weight_cases(5150, 600):
            case = 'options %r, rows %r, y %r, weights %r' % (sorted(options.items()), rows, y,
                                                               weights)
            weighted = _core.grow(rows, y, n_labels, sample_weight=[float(w) for w in weights],
                                  **options)
            copy_rows, copy_y = copies_of(rows, y, weights)
            copied = _core.grow(copy_rows, copy_y, n_labels, **options)
            for name in INT_COLUMNS + FLOAT_COLUMNS:
                if name == 'n_node_samples':
                    continue  # rows, not copies; the copies' counts are the weights
                self.assertEqual(read_column(copied, name), read_column(weighted, name),
                                 '%s: %s' % (case, name))
            letter, weighted_counts = read_column(weighted, 'weighted_n_node_samples')
            self.assertEqual([float(n) for n in read_column(copied, 'n_node_samples')[1]],
                             [from_bits(b, letter) for b in weighted_counts], case)


class ReferenceIntegerWeightsTest(unittest.TestCase):
    """The same property of the reference itself: it runs without the native
    module, and keeps the reference's handling of weights honest."""
    longMessage = True

    def test_integer_weights_grow_the_tree_of_copies(self):
        for options, rows, y, n_labels, weights in integer_weight_cases(6160, 300):
            case = 'options %r, rows %r, y %r, weights %r' % (sorted(options.items()), rows, y,
                                                               weights)
            labels = list(range(n_labels))
            weighted = reference_tree.grow(rows, y, sample_weight=weights, value_labels=labels,
                                           **options)
            copy_rows, copy_y = copies_of(rows, y, weights)
            copied = reference_tree.grow(copy_rows, copy_y, value_labels=labels, **options)
            for name in INT_COLUMNS + FLOAT_COLUMNS:
                if name != 'n_node_samples':
                    self.assertEqual(repr(copied[name]), repr(weighted[name]),
                                     '%s: %s' % (case, name))
            self.assertEqual([float(n) for n in copied['n_node_samples']],
                             weighted['weighted_n_node_samples'], case)


if __name__ == '__main__':
    unittest.main()
