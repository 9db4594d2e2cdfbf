# -*- coding: utf-8 -*-
"""Drawn thresholds (_core.grow and _core.grow_forest with splitter="random")
against the plain reference growers (tests/oracle), column for column and
bit for bit: class and regression trees on small awkward sets (NaN, signed
zeros, infinities, the smallest and largest floats, ties) under random
combinations of every growth option, weights among them, and forests of
such trees against the reference forest, the same for every pool size.

Valid under Python 2.7 and Python 3; numpy only widens the inputs tried."""
import os
import pickle
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'oracle'))

import reference_forest  # noqa: E402
import test_core_differential as classes  # noqa: E402
import test_regression_differential as regression  # noqa: E402
from test_core_differential import NO_CORE, _core, numpy  # noqa: E402

NAN = float('nan')
INF = float('inf')


def check_all(test, cases, difference):
    """Every case compared; the failure counts them and shows the first few."""
    cases = list(cases)
    differing = []
    for case in cases:
        try:
            found = difference(case)
            if found is None and case.core_tree().params.get('splitter') != 'random':
                found = 'params report the splitter %r' % case.core_tree().params.get('splitter')
        except Exception as error:  # pylint: disable=broad-except
            found = 'raised %s: %s' % (type(error).__name__, error)
        if found is not None:
            differing.append('%s: %s' % (case, found))
    if differing:
        test.fail('%d of %d cases differ; the first:\n%s' % (
            len(differing), len(cases), '\n'.join(differing[:3])))


# Sets where the draw's own rules decide: (name, rows, y, options, weights).
EDGES = [
    # Values a float apart: a quarter of the draws round onto the smallest
    # value, which would send nothing left; the next float up takes its place.
    ('three floats in a row', [[1.0], [1.0 + 2.0 ** -23], [1.0 + 2.0 ** -22]] * 2,
     [0, 1, 0, 1, 1, 0], {}, None),
    ('signed zeros and the smallest subnormals', [[-0.0], [0.0], [2.0 ** -149], [2.0 ** -148]],
     [0, 1, 1, 0], {'min_samples_leaf': 0}, None),
    ('infinite ends', [[-INF], [INF], [0.0], [INF], [-INF]], [0, 1, 0, 1, 1], {}, None),
    ('largest floats', [[-3.4e38], [3.4e38], [1.0], [3.4e38]], [0, 1, 0, 1], {}, None),
    ('one number and NaNs: constant', [[2.0, float(i)] for i in range(3)] + [[NAN, 9.0]] * 3,
     [0, 1, 0, 1, 0, 1], {'min_samples_leaf': 0}, None),
    ('all NaN beside a number', [[NAN, float(i % 2)] for i in range(6)], [0, 1] * 3, {}, None),
    ('leaf limit decides', [[float(i)] for i in range(8)], [0, 0, 1, 1, 0, 0, 1, 1],
     {'min_samples_leaf': 3}, None),
]


@unittest.skipIf(_core is None, NO_CORE)
class DrawnThresholdsMatchReferenceTest(unittest.TestCase):
    longMessage = True

    def class_cases(self, seed, count, n_rows=None, n_features=None):
        rng = random.Random(seed)
        for number in range(count):
            rows, y, n_labels = classes.sample_set(rng, n_rows=n_rows and rng.randint(*n_rows),
                                                   n_features=n_features)
            options, weight_kind = classes.random_options(rng, len(rows[0]))
            options['splitter'] = 'random'
            weights = None if weight_kind is None else classes.sample_weights(
                rng, len(rows), weight_kind)
            yield classes.CoreCase(rows, y, n_labels, options, weights,
                            as_numpy=numpy is not None and number % 4 == 0)

    def regression_cases(self, seed, count, n_rows=None, n_features=None):
        rng = random.Random(seed)
        for number in range(count):
            rows, y = regression.regression_set(rng, n_rows=n_rows and rng.randint(*n_rows),
                                                n_features=n_features)
            options, weight_kind = regression.random_options(rng, len(rows[0]))
            options['splitter'] = 'random'
            weights = None if weight_kind is None else regression.regression_weights(
                rng, len(rows), weight_kind)
            yield regression.RegressionCase(rows, y, options, weights,
                                            as_numpy=numpy is not None and number % 4 == 0)

    def test_class_trees(self):
        check_all(self, self.class_cases(5115, 2000), classes.difference)
        check_all(self, self.class_cases(6226, 12, n_rows=(80, 150), n_features=3),
                  classes.difference)

    def test_regression_trees(self):
        check_all(self, self.regression_cases(7337, 900), regression.difference)
        check_all(self, self.regression_cases(8448, 12, n_rows=(80, 150), n_features=3),
                  regression.difference)

    def test_edges_of_the_draw(self):
        class_cases, regression_cases = [], []
        for name, rows, y, options, weights in EDGES:
            for seed in range(40):
                grown = dict(options, splitter='random', seed=seed)
                class_cases.append(classes.CoreCase(rows, y, 2, grown, weights, name=name))
                regression_cases.append(regression.RegressionCase(
                    rows, [float(v) for v in y], dict(grown, criterion='squared_error'), weights,
                    name=name))
        check_all(self, class_cases, classes.difference)
        check_all(self, regression_cases, regression.difference)


def doubles(column):
    data = memoryview(column).tobytes()
    return list(struct.unpack('<%dd' % (len(data) // 8), data))


def floats(column):
    data = memoryview(column).tobytes()
    return list(struct.unpack('<%df' % (len(data) // 4), data))


def small_set(seed, n_rows=40, n_features=3):
    rng = random.Random(seed)
    values = [-1.0, 0.0, 0.5, 2.0, 3.0, 7.5, -4.25, NAN]
    X = [[rng.choice(values) for _ in range(n_features)] for _ in range(n_rows)]
    y = [rng.randrange(3) for _ in range(n_rows)]
    w = [rng.choice([0.0, 0.5, 1.0, 2.0]) for _ in range(n_rows)]
    return X, y, w


@unittest.skipIf(_core is None, NO_CORE)
class DrawnThresholdForestsTest(unittest.TestCase):
    CASES = [
        dict(bootstrap=False, seed=3),
        dict(bootstrap=False, max_features=1, weighted=True, seed=2 ** 64 - 1),
        dict(max_features=2, criterion='entropy', min_samples_leaf=2, seed=12345),
        dict(bootstrap=False, criterion='squared_error', seed=4),
        dict(criterion='friedman_mse', weighted=True, max_features=2, seed=5),
        dict(bootstrap=False, criterion='poisson', min_samples_leaf=3, seed=6),
        dict(bootstrap=False, max_leaf_nodes=5, weighted=True, min_weight_fraction_leaf=0.1, seed=7),
    ]

    def test_trees_and_predictions_are_the_reference_forests(self):
        for case_index, case in enumerate(self.CASES):
            case = dict(case, splitter='random')
            X, y, w = small_set(case_index)
            weights = w if case.pop('weighted', False) else None
            is_regression = reference_forest.is_regression(case)
            if is_regression:
                y = [float(v) * 1.5 for v in y]
            n_labels = 1 if is_regression else 3
            forest = _core.grow_forest(X, y, n_labels, sample_weight=weights, n_estimators=4,
                                       **case)
            self.assertEqual(forest.params['splitter'], 'random')
            reference = reference_forest.grow_forest(X, y, n_labels, sample_weight=weights,
                                                     n_estimators=4, **case)
            for i, expected in enumerate(reference):
                tree = forest.tree(i)
                where = 'case %d tree %d' % (case_index, i)
                self.assertEqual(floats(tree.threshold), expected['threshold'], where)
                self.assertEqual(doubles(tree.weighted_n_node_samples),
                                 expected['weighted_n_node_samples'], where)
                self.assertEqual(doubles(tree.value),
                                 [v for row in expected['value'] for v in row], where)
            queries = X + small_set(100 + case_index, n_rows=20)[0]
            got = doubles(forest.predict_proba(queries))
            want = [v for row in reference_forest.predict_proba(reference, queries) for v in row]
            self.assertEqual(got, want, 'case %d' % case_index)

    def test_same_forest_for_every_pool_and_after_a_pickle(self):
        X, y, w = small_set(1, n_rows=300, n_features=5)
        for criterion, n_labels, targets in (('gini', 3, y),
                                             ('squared_error', 1, [v * 0.5 for v in y])):
            states = set()
            for n_jobs in (1, 2, 3):
                forest = _core.grow_forest(X, targets, n_labels, sample_weight=w, n_estimators=7,
                                           bootstrap=False, max_features=2, seed=11,
                                           criterion=criterion, splitter='random', n_jobs=n_jobs)
                states.add(pickle.dumps(forest, 2))
            self.assertEqual(len(states), 1, criterion)
            copy = pickle.loads(states.pop())
            self.assertEqual(copy.params, forest.params)
            self.assertEqual(doubles(copy.predict_proba(X)), doubles(forest.predict_proba(X)))

    def test_splitter_is_checked_and_reported(self):
        X, y, _ = small_set(2)
        for grow in (_core.grow, _core.grow_forest):
            self.assertRaises(ValueError, grow, X, y, 3, splitter='randomly')
            self.assertRaises(TypeError, grow, X, y, 3, splitter=1)
        self.assertRaises(ValueError, _core.grow, X, y, 3, class_rules=True, splitter='random')
        # Keyword only: a call by position means what it meant before.
        self.assertRaises(TypeError, _core.grow, X, y, 3, *([None] * 11 + ['random']))
        # Reported where thresholds are drawn; the best split's dicts stay as they were.
        self.assertNotIn('splitter', _core.grow(X, y, 3).params)
        self.assertNotIn('splitter', _core.grow_forest(X, y, 3, n_estimators=2).params)
        drawn = _core.grow(X, y, 3, splitter='random', seed=5)
        self.assertEqual(drawn.params['splitter'], 'random')
        self.assertEqual(pickle.loads(pickle.dumps(drawn, 2)).params, drawn.params)


if __name__ == '__main__':
    unittest.main()
