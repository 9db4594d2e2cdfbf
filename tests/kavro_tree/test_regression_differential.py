# -*- coding: utf-8 -*-
"""The native growth of regression trees (kavro_tree._core.grow under
"squared_error" and "friedman_mse") against the plain reference grower
(tests/oracle/reference_regression.py), column for column and bit for bit, on
many small awkward sets (NaN, signed zeros, ties, targets that do and do not
sum exactly) under every growth option and random combinations of them,
with and without weights; every training row walks to the leaf that holds
it. And a property that needs no reference: integer weights grow the tree of
as many copies of each row, where the targets' sums are exact.

Valid under Python 2.7 and Python 3; numpy only widens the inputs tried."""
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'oracle'))

import reference_regression  # noqa: E402
from test_core_differential import (  # noqa: E402
    FLOAT_COLUMNS, INT_COLUMNS, NO_CORE, U64_MAX, VALUES, WEIGHTS, _core, float_bits, from_bits,
    numpy, read_buffer, read_column)

NAN = float('nan')
# Targets: some whose sums are exact, some that round, and magnitudes apart.
TARGETS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 2.5, 3.0, 0.1, 0.7, -7.25, 1e3, 1e-3, 123.456, -0.3]
CRITERIA = ('squared_error', 'friedman_mse', 'poisson')
OPTION_KEYS = ('criterion', 'max_depth', 'min_samples_split', 'min_samples_leaf',
               'min_weight_leaf', 'min_impurity_decrease', 'max_features', 'seed',
               'max_leaf_nodes')
DEFAULTS = {'max_depth': 0, 'min_samples_split': 2, 'min_samples_leaf': 1,
            'min_weight_leaf': 0.0, 'min_impurity_decrease': 0.0, 'max_features': 0, 'seed': 0,
            'max_leaf_nodes': 0}


def regression_set(rng, n_rows=None, n_features=None, targets=TARGETS):
    n_features = n_features or rng.randint(1, 5)
    n_rows = n_rows or rng.randint(1, 40)
    pool = rng.sample(VALUES, rng.randint(2, len(VALUES)))
    rows = [[rng.choice(pool) for _ in range(n_features)] for _ in range(n_rows)]
    y_pool = rng.sample(targets, rng.randint(1, len(targets)))
    y = [rng.choice(y_pool) for _ in range(n_rows)]
    return rows, y


def regression_weights(rng, n_rows, kind):
    if kind == 'ints':
        weights = [float(rng.choice([0, 1, 1, 2, 3, 5])) for _ in range(n_rows)]
    elif kind == 'no zeros':
        weights = [rng.choice(WEIGHTS[1:]) for _ in range(n_rows)]
    else:
        weights = [rng.choice(WEIGHTS) for _ in range(n_rows)]
    if not any(weights):
        weights[rng.randrange(n_rows)] = 1.0
    return weights


def random_options(rng, n_features):
    options = {
        'criterion': rng.choice(CRITERIA),
        'max_depth': rng.choice([0, 0, 0, 1, 2, 3, 5]),
        'min_samples_split': rng.choice([2, 2, 3, 4, 7]),
        'min_samples_leaf': rng.choice([0, 1, 1, 1, 2, 3]),
        'min_weight_leaf': rng.choice([0.0, 0.0, 0.5, 1.0, 2.5]),
        'min_impurity_decrease': rng.choice([0.0, 0.0, -1.0, 1e-3, 0.02, 0.5]),
        'max_features': rng.choice([0, 0, 1, 2, n_features - 1, n_features, n_features + 1]),
        'seed': rng.choice([0, 1, U64_MAX, rng.getrandbits(64)]),
        'max_leaf_nodes': rng.choice([0, 0, 2, 3, 5, 9, 100]),
    }
    return options, rng.choice([None, None, 'floats', 'ints', 'no zeros'])


# Each option on its own (under both criteria), and where rules meet.
OPTION_TABLE = [
    ('defaults', {}, None),
    ('depth limit', {'max_depth': 3}, None),
    ('min_samples_split', {'min_samples_split': 6}, None),
    ('min_samples_leaf 0', {'min_samples_leaf': 0}, None),
    ('min_samples_leaf 3', {'min_samples_leaf': 3}, None),
    ('weights', {}, 'floats'),
    ('integer weights', {}, 'ints'),
    ('min_weight_leaf', {'min_weight_leaf': 1.5}, 'floats'),
    ('min_impurity_decrease', {'min_impurity_decrease': 0.05}, None),
    ('min_impurity_decrease, weights', {'min_impurity_decrease': 0.05}, 'no zeros'),
    ('max_features 1', {'max_features': 1, 'seed': 7}, None),
    ('max_features 2, largest seed', {'max_features': 2, 'seed': U64_MAX}, None),
    ('best first', {'max_leaf_nodes': 4}, None),
    ('best first, weights', {'max_leaf_nodes': 6}, 'floats'),
    ('best first, decrease, drawn features',
     {'max_leaf_nodes': 8, 'min_impurity_decrease': 0.01, 'max_features': 1, 'seed': 3}, None),
    ('best first, min_samples_leaf 0', {'max_leaf_nodes': 5, 'min_samples_leaf': 0}, None),
]

# (name, rows, y, options, weights) where one rule decides.
SHAPED = [
    ('one row', [[1.0]], [2.5], {}, None),
    ('constant target, never split', [[float(i)] for i in range(6)], [0.1] * 6, {}, None),
    # Every sample but one of weight 0: the node's targets do not vary.
    ('one weighed target', [[float(i)] for i in range(5)], [1.0, 2.0, 3.0, 4.0, 5.0], {},
     [0.0, 0.0, 2.0, 0.0, 0.0]),
    ('NaN feature beside a useful one', [[NAN, float(i % 3)] for i in range(9)],
     [float(i % 3) for i in range(9)], {}, None),
    ('large mean, small spread', [[float(i)] for i in range(8)],
     [1e6 + 0.001 * (i % 3) for i in range(8)], {}, None),
    ('repeated rows, nothing goes left', [[5.0, 5.0]] * 4, [1.0, 2.0, 3.0, 4.0],
     {'min_samples_leaf': 0}, None),
]


class RegressionCase(object):
    def __init__(self, rows, y, options, weights, as_numpy=False, name=''):
        if options.get('criterion') == 'poisson':
            y = [abs(v) for v in y]  # Poisson's targets are never negative
        self.name, self.rows, self.y = name, rows, y
        self.options, self.weights, self.as_numpy = options, weights, as_numpy

    def __str__(self):
        return '%soptions %r, weights %r, rows %r, y %r%s' % (
            self.name + ': ' if self.name else '', sorted(self.options.items()), self.weights,
            self.rows, self.y, ' (numpy inputs)' if self.as_numpy else '')

    def core_tree(self):
        x, y, weights = self.rows, self.y, self.weights
        if self.as_numpy:
            x = numpy.array(x, dtype=numpy.float32)
            y = numpy.array(y, dtype=numpy.float64)
            weights = None if weights is None else numpy.array(weights, dtype=numpy.float64)
        return _core.grow(x, y, 1, sample_weight=weights, **self.options)


def difference(case):
    """How the native tree of `case` differs from the reference's, or None."""
    tree = case.core_tree()
    if list(tree.labels) != [0] or not tree.has_statistics:
        return 'labels %r, statistics %r' % (list(tree.labels), tree.has_statistics)
    expected = reference_regression.grow(case.rows, case.y, sample_weight=case.weights,
                                         **case.options)
    for name in ('node_count', 'n_features', 'max_depth'):
        if expected[name] != getattr(tree, name):
            return '%s: reference %r, native %r' % (name, expected[name], getattr(tree, name))
    for key in OPTION_KEYS:
        if case.options.get(key, DEFAULTS.get(key)) != tree.params[key]:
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
    leaves = read_buffer(tree.apply(case.rows))[1]
    if leaves != expected['leaf_of_sample']:
        return 'apply of the training rows: %r, the reference %r' % (
            leaves, expected['leaf_of_sample'])
    return None


@unittest.skipIf(_core is None, NO_CORE)
class RegressionMatchesReferenceTest(unittest.TestCase):
    longMessage = True

    def check_all(self, cases):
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
        self.check_all(RegressionCase(rows, y, dict(options, criterion=criterion), weights,
                                      name=name)
                       for name, rows, y, options, weights in SHAPED for criterion in CRITERIA)

    def test_each_option(self):
        rng = random.Random(31122026)
        for criterion in CRITERIA:
            for name, options, weight_kind in OPTION_TABLE:
                cases = []
                for number in range(60):
                    rows, y = regression_set(rng)
                    weights = None if weight_kind is None else regression_weights(
                        rng, len(rows), weight_kind)
                    cases.append(RegressionCase(
                        rows, y, dict(options, criterion=criterion), weights,
                        as_numpy=numpy is not None and number % 3 == 0,
                        name='%s, %s' % (criterion, name)))
                self.check_all(cases)

    def random_cases(self, seed, count, n_rows=None, n_features=None):
        rng = random.Random(seed)
        for number in range(count):
            rows, y = regression_set(rng, n_rows=n_rows and rng.randint(*n_rows),
                                     n_features=n_features)
            options, weight_kind = random_options(rng, len(rows[0]))
            weights = None if weight_kind is None else regression_weights(rng, len(rows),
                                                                          weight_kind)
            yield RegressionCase(rows, y, options, weights,
                                 as_numpy=numpy is not None and number % 4 == 0)

    def test_random_combinations(self):
        self.check_all(self.random_cases(1207, 1200))

    def test_larger_sets(self):
        self.check_all(self.random_cases(4242, 12, n_rows=(80, 150), n_features=3))


# Targets whose every sum here is exact (multiples of 1/8, small), so that a
# weight w and w copies give the same sums.
EXACT_TARGETS = [0.0, 1.0, -1.0, 0.5, 2.5, 3.0, -7.25, 12.125, 0.375]
# Poisson's sums of w * (y log2 y) are exact for powers of 2 (and 0).
POWERS_OF_TWO = [0.0, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0]


@unittest.skipIf(_core is None, NO_CORE)
class IntegerWeightsAreCopiesTest(unittest.TestCase):
    longMessage = True

    def test_integer_weights_grow_the_tree_of_copies(self):
        rng = random.Random(9091)
        for _ in range(400):
            criterion = rng.choice(CRITERIA)
            rows, y = regression_set(rng, n_rows=rng.randint(1, 25), targets=(
                POWERS_OF_TWO if criterion == 'poisson' else EXACT_TARGETS))
            weights = [rng.choice([1, 1, 2, 3, 4]) for _ in rows]
            options = {'criterion': criterion,
                       'max_depth': rng.choice([0, 0, 2, 4]),
                       'max_leaf_nodes': rng.choice([0, 0, 3, 6]),
                       'min_impurity_decrease': rng.choice([0.0, 0.0, 0.01])}
            case = 'options %r, rows %r, y %r, weights %r' % (sorted(options.items()), rows, y,
                                                               weights)
            weighted = _core.grow(rows, y, 1, sample_weight=[float(w) for w in weights],
                                  **options)
            copy_rows, copy_y = [], []
            for row, target, w in zip(rows, y, weights):
                copy_rows.extend([row] * w)
                copy_y.extend([target] * w)
            copied = _core.grow(copy_rows, copy_y, 1, **options)
            for name in INT_COLUMNS + FLOAT_COLUMNS:
                if name != 'n_node_samples':
                    self.assertEqual(read_column(copied, name), read_column(weighted, name),
                                     '%s: %s' % (case, name))


@unittest.skipIf(_core is None, NO_CORE)
class RegressionArgumentsTest(unittest.TestCase):
    def test_refused_targets(self):
        cases = [
            ([[0.0], [1.0]], [0.0, NAN], ValueError, 'y[1] is nan: regression targets must be finite'),
            ([[0.0], [1.0]], [float('inf'), 1.0], ValueError, 'y[0] is inf'),
            ([[0.0], [1.0]], [1.0], ValueError, 'X has 2 rows but y has 1 target'),
            ([[0.0], [1.0]], ['a', 'b'], TypeError, "y's items must be a number"),
            ([[0.0], [1.0]], 3.0, TypeError, 'y must be a sequence of numbers or a float64 buffer'),
        ]
        for rows, y, error, text in cases:
            for criterion in CRITERIA:
                with self.assertRaises(error) as raised:
                    _core.grow(rows, y, 1, criterion=criterion)
                self.assertIn(text, str(raised.exception), (rows, y))
        with self.assertRaises(ValueError) as raised:
            _core.grow([[0.0], [1.0]], [1.0, -0.5], 1, criterion='poisson')
        self.assertIn('target 1 is negative, which Poisson regression does not allow',
                      str(raised.exception))

    def test_sums_that_could_overflow_are_refused(self):
        """Targets or weights so large that an impurity or a cost could
        overflow (the tree could not be saved) are refused; the largest
        allowed grow a tree that pickles."""
        import pickle
        rows = [[0.0], [1.0], [2.0]]
        refused = [
            ([3e150, -3e150, 3.0], None, 'sum of w * y^2 must stay below 2^1000'),
            ([2.0 ** 501, 0.0, 1.0], None, 'target 0 is beyond 2^500 in magnitude'),
            ([1.0, 2.0, 3.0], [1e300, 1.0, 1.0], 'times the total weight cubed'),
            ([1e-3, 1.0, 2.0], [1e100, 1e100, 1.0], 'total weight cubed'),
        ]
        for y, weights, text in refused:
            for criterion in CRITERIA:
                if criterion == 'poisson':
                    y = [abs(v) for v in y]
                with self.assertRaises(ValueError) as raised:
                    _core.grow(rows, y, 1, criterion=criterion, sample_weight=weights)
                self.assertIn(text, str(raised.exception), (y, weights))
        for y, weights in (([2.0 ** 490, -2.0 ** 490, 1.0], None),
                           ([2.0 ** 300, 1.0, 2.0], [2.0 ** -300, 1.0, 1.0]),
                           ([1e-3, 2e-3, 5e-3], [1e60, 3e60, 2e60])):
            for criterion in CRITERIA:
                if criterion == 'poisson':
                    y = [abs(v) for v in y]
                tree = _core.grow(rows, y, 1, criterion=criterion, sample_weight=weights)
                again = pickle.loads(pickle.dumps(tree))
                self.assertEqual(read_column(again, 'impurity'), read_column(tree, 'impurity'))

    def test_pickled_tree_is_the_same(self):
        import pickle
        rng = random.Random(5)
        rows, y = regression_set(rng, n_rows=30, n_features=3)
        tree = _core.grow(rows, y, 1, criterion='friedman_mse', max_depth=4)
        again = pickle.loads(pickle.dumps(tree))
        self.assertEqual(again.params, tree.params)
        for name in INT_COLUMNS + FLOAT_COLUMNS:
            self.assertEqual(read_column(again, name), read_column(tree, name), name)


if __name__ == '__main__':
    unittest.main()
