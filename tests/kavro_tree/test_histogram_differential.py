# -*- coding: utf-8 -*-
"""Features of few distinct values, which the native growth searches by exact
histograms (a child's derived from its parent's less its sibling's), against
the reference grower (tests/oracle/reference_tree.py), column for column and
bit for bit: sets of hundreds of rows, so that nodes are large enough for
dense histograms and their children's derivation, under each option where the
histograms meet a rule (weights whole and fractional, the leaf minima, the
feature draw, entropy, best-first growth, unlimited depth), beside a feature
of many values that keeps its sorted entries.

Valid under Python 2.7 and Python 3; numpy only widens the inputs tried."""
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_core_differential import NO_CORE, CoreCase, _core, difference, numpy  # noqa: E402

NAN = float('nan')
INF = float('inf')
# Pools of values a feature draws from: whole numbers, the awkward ones
# (NaN, -0.0 beside 0.0, infinities), and two values.
WHOLE = [float(v) for v in range(16)]
AWKWARD = [NAN, 0.0, -0.0, 1.0, -1.0, INF, -INF, 0.5, 2.5, -NAN]
BINARY = [0.0, 1.0]


def low_cardinality_set(rng, n_rows, n_features, pool, n_labels, n_wide=0):
    """Rows of values from `pool` (each feature its own subset of it), labels
    mostly from a few features' values so that trees grow deep, one in five
    random; the first `n_wide` features take a distinct value per row."""
    subsets = [rng.sample(pool, rng.randint(2, len(pool))) for _ in range(n_features)]
    rows = []
    y = []
    for i in range(n_rows):
        picks = [rng.randrange(len(subset)) for subset in subsets]
        row = [subset[j] for subset, j in zip(subsets, picks)]
        for f in range(n_wide):
            row[f] = float((i * (7 + 2 * f)) % n_rows) / 4.0
        score = sum(picks[:3]) + picks[0] * picks[-1]
        y.append(score % n_labels if rng.random() < 0.8 else rng.randrange(n_labels))
        rows.append(row)
    return rows, y


def weights_of(rng, n_rows, kind):
    if kind is None:
        return None
    if kind == 'bytes':
        return [float(rng.choice([0, 1, 1, 2, 3, 7])) for _ in range(n_rows)]
    if kind == 'large whole':
        return [float(rng.choice([0, 1, 300, 70000])) for _ in range(n_rows)]
    return [rng.choice([0.0, 0.1, 0.25, 1.0, 1.5, 3.0]) for _ in range(n_rows)]


# (name, rows, features, pool, labels, options, weights, features of many values)
TABLE = [
    ('gini', 500, 3, WHOLE, 3, {}, None, 0),
    ('entropy', 500, 3, WHOLE, 3, {'criterion': 'entropy'}, None, 0),
    ('NaN, signed zeros, infinities', 500, 3, AWKWARD, 2, {'min_samples_leaf': 0}, None, 0),
    ('NaN, entropy', 400, 3, AWKWARD, 3, {'criterion': 'entropy'}, None, 0),
    ('binary features, unlimited depth', 600, 8, BINARY, 2, {}, None, 0),
    ('whole weights', 500, 3, WHOLE, 3, {}, 'bytes', 0),
    ('large whole weights, entropy', 400, 3, WHOLE, 3, {'criterion': 'entropy'}, 'large whole',
     0),
    ('fractional weights', 300, 3, AWKWARD, 2, {}, 'fractional', 0),
    ('min_samples_leaf', 500, 3, WHOLE, 3, {'min_samples_leaf': 7}, None, 0),
    ('min_weight_leaf, whole weights', 500, 3, WHOLE, 2, {'min_weight_leaf': 6.0}, 'bytes', 0),
    ('max_features', 500, 5, WHOLE, 3, {'max_features': 2, 'seed': 77}, None, 0),
    ('max_features, NaN', 400, 5, AWKWARD, 2, {'max_features': 1, 'seed': 5}, None, 0),
    ('best first', 500, 3, WHOLE, 3, {'max_leaf_nodes': 25}, None, 0),
    ('best first, whole weights, entropy', 400, 3, AWKWARD, 3,
     {'max_leaf_nodes': 15, 'criterion': 'entropy'}, 'bytes', 0),
    ('a feature of many values beside them', 500, 3, WHOLE, 3, {}, None, 1),
    ('mostly features of many values', 500, 4, WHOLE, 3, {}, None, 3),
    ('mostly features of many values, whole weights, max_features', 300, 5, AWKWARD, 2,
     {'max_features': 3, 'seed': 3}, 'bytes', 3),
    ('class rules', 500, 3, AWKWARD, 3, {'class_rules': True}, None, 0),
    ('class rules, depth limit', 500, 4, WHOLE, 4, {'class_rules': True, 'max_depth': 4}, None,
     1),
]


@unittest.skipIf(_core is None, NO_CORE)
class LowCardinalityMatchesReferenceTest(unittest.TestCase):
    longMessage = True

    def test_table(self):
        rng = random.Random(160)
        differing = []
        n_cases = 0
        for name, n_rows, n_features, pool, n_labels, options, kind, n_wide in TABLE:
            for number in range(3):
                rows, y = low_cardinality_set(rng, n_rows, n_features, pool, n_labels, n_wide)
                case = CoreCase(rows, y, n_labels, dict(options), weights_of(rng, n_rows, kind),
                                as_numpy=numpy is not None and number == 1, name=name)
                n_cases += 1
                try:
                    found = difference(case)
                except Exception as error:  # pylint: disable=broad-except
                    found = 'raised %s: %s' % (type(error).__name__, error)
                if found is not None:
                    differing.append('%s (seeded case %d): %s' % (name, number, found[:2000]))
        if differing:
            self.fail('%d of %d cases differ; the first:\n%s' % (
                len(differing), n_cases, '\n'.join(differing[:3])))


if __name__ == '__main__':
    unittest.main()
