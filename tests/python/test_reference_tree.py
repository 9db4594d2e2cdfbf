# -*- coding: utf-8 -*-
"""The reference grower (tests/oracle/reference_tree.py) under the class's
rules grows exactly the class's trees: every node of the saved state, field
for field and bit for bit, on many small awkward sets. This is what makes the
reference trustworthy as the definition the package's native growth is held
to.

Valid under Python 2.7 and Python 3."""
import math
import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'oracle'))

import reference_tree  # noqa: E402
from kavro_decision_tree import KavroDecisionTree  # noqa: E402

NAN = float('nan')
INF = float('inf')
# Few values, so that ties and repeated thresholds are common, and the awkward
# ones: both zeros, both infinities, NaN of either sign, the smallest
# subnormal and a value near the largest float32.
VALUES = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 2.5, 1.0, INF, -INF, NAN, -NAN, 1e-45, 3.4e38]
LABEL_SETS = [[0, 1], [3, 3, 3, 7], [-2 ** 31, 2 ** 31 - 1, 0], [-1, 1, 2, 5, 9], [4]]
DEPTHS = [0, 0, 1, 2, 3, 5, 2 ** 64 - 1]

HEADER = struct.Struct('<4sIQQ')
NODE = struct.Struct('<BIQIQi')
HAS_TARGET, HAS_LEFT, HAS_RIGHT = 1, 2, 4


def class_nodes(max_depth, rows, labels):
    """(header's max_depth, nodes) of the class's fitted model, each node a
    dict of the state's fields with its children's indices (-1: none)."""
    model = KavroDecisionTree(max_depth)
    model.fit(rows, labels)
    state = bytes(model.__reduce__()[2])
    _, _, saved_depth, count = HEADER.unpack_from(state)
    nodes = []
    awaiting_right = []  # nodes whose right child is still to come, innermost last
    for i in range(count):
        flags, gini, depth, split_value, split_index, target = NODE.unpack_from(
            state, HEADER.size + i * NODE.size)
        if i > 0:
            # Pre-order: a node is its predecessor's left child if it has one,
            # else the right child of the innermost node still awaiting one.
            if nodes[i - 1]['flags'] & HAS_LEFT:
                nodes[i - 1]['left'] = i
            else:
                nodes[awaiting_right.pop()]['right'] = i
        nodes.append({'flags': flags, 'gini': gini, 'depth': depth, 'split_value': split_value,
                      'split_index': split_index, 'target': target, 'left': -1, 'right': -1})
        if flags & HAS_RIGHT:
            awaiting_right.append(i)
    assert not awaiting_right
    return saved_depth, nodes


def reference_nodes(max_depth, rows, labels):
    """The reference tree under the class's rules, as the state's fields."""
    tree = reference_tree.grow(rows, labels, max_depth=max_depth, class_rules=True)
    bits = reference_tree.float32_bits
    nodes = []
    for i in range(tree['node_count']):
        leaf = tree['feature'][i] == -2
        flags = ((HAS_TARGET if leaf else 0) | (HAS_LEFT if tree['children_left'][i] >= 0 else 0)
                 | (HAS_RIGHT if tree['children_right'][i] >= 0 else 0))
        nodes.append({'flags': flags, 'gini': bits(tree['split_cost'][i]),
                      'depth': tree['level'][i], 'split_value': bits(tree['node_threshold'][i]),
                      'split_index': tree['node_feature'][i],
                      'target': tree['label'][i] if leaf else 0,
                      'left': tree['children_left'][i], 'right': tree['children_right'][i]})
    return nodes


def random_cases(seed, count):
    rng = random.Random(seed)
    for number in range(count):
        n_features = rng.randint(1, 5)
        n_rows = rng.randint(1, 40)
        pool = rng.sample(VALUES, rng.randint(2, len(VALUES)))
        label_set = LABEL_SETS[number % len(LABEL_SETS)]
        rows = [[rng.choice(pool) for _ in range(n_features)] for _ in range(n_rows)]
        labels = [rng.choice(label_set) for _ in range(n_rows)]
        yield 'case %d' % number, rng.choice(DEPTHS), rows, labels


# Shapes worth naming: one row; repeated rows of different labels (a split that
# sends nothing left: the chain-end leaf, under each kind of depth limit); a
# constant feature beside a useful one; ties between features and samples.
SHAPED = [
    ('one row', 0, [[1.0]], [5]),
    ('two rows', 0, [[2.0], [1.0]], [0, 1]),
    ('repeated rows', 0, [[5.0, 5.0]] * 4, [7, 8, 9, 7]),
    ('repeated rows, limit 4', 4, [[5.0, 5.0]] * 4, [7, 8, 9, 7]),
    ('repeated rows, limit 2', 2, [[5.0, 5.0]] * 4, [7, 8, 9, 7]),
    ('NaN only', 0, [[NAN], [NAN], [NAN]], [1, 2, 1]),
    ('constant beside useful', 0, [[1.0, float(i)] for i in range(8)], [i % 3 for i in range(8)]),
    ('symmetric features', 0, [[float(i), float(i)] for i in range(6)], [0, 0, 1, 1, 0, 1]),
    ('zeros of both signs', 0, [[-0.0], [0.0], [-0.0], [1.0], [0.0]], [1, 0, 1, 0, 0]),
    ('depth set', 3, [[float(i)] for i in range(10)], [i % 2 for i in range(10)]),
]


class ReferenceMatchesClassTest(unittest.TestCase):
    longMessage = True

    def check(self, name, max_depth, rows, labels):
        saved_depth, expected = class_nodes(max_depth, rows, labels)
        self.assertEqual(max_depth, saved_depth)
        got = reference_nodes(max_depth, rows, labels)
        case = '%s: depth %d, rows %r, labels %r' % (name, max_depth, rows, labels)
        self.assertEqual(len(expected), len(got), case + ': node count')
        for i, (want, have) in enumerate(zip(expected, got)):
            self.assertEqual(want, have, '%s: node %d' % (case, i))

    def test_shaped_sets(self):
        for name, max_depth, rows, labels in SHAPED:
            self.check(name, max_depth, rows, labels)

    def test_random_small_sets(self):
        for name, max_depth, rows, labels in random_cases(20261231, 3000):
            self.check(name, max_depth, rows, labels)


class ReferenceGrowthOrderTest(unittest.TestCase):
    """Best-first growth makes the same nodes as depth-first growth, only in
    another order: with room for every leaf it grows the depth-first tree."""
    longMessage = True

    def test_best_first_with_room_for_every_leaf_is_depth_first(self):
        rng = random.Random(4242)
        for name, max_depth, rows, labels in random_cases(99, 400):
            options = {'max_depth': max_depth % 7, 'criterion': rng.choice(['gini', 'entropy']),
                       'min_samples_leaf': rng.choice([0, 1, 2]),
                       'min_impurity_decrease': rng.choice([0.0, 0.01]),
                       'max_features': rng.choice([0, 1, 2]), 'seed': rng.getrandbits(64)}
            weights = [rng.choice([0.0, 0.5, 1.0, 2.0, 0.1]) for _ in rows]
            depth_first = reference_tree.grow(rows, labels, sample_weight=weights, **options)
            best_first = reference_tree.grow(rows, labels, sample_weight=weights,
                                             max_leaf_nodes=2 * len(rows) + 2, **options)
            self.assertEqual(repr(sorted(depth_first.items())), repr(sorted(best_first.items())),
                             '%s, options %r' % (name, options))


class ArithmeticTest(unittest.TestCase):
    """The few building blocks whose exact results are known outright."""

    def test_float32_rounding(self):
        f32 = reference_tree.f32
        self.assertEqual(0x3DCCCCCD, reference_tree.float32_bits(f32(0.1)))
        self.assertEqual(INF, f32(3.4028235677973366e38))  # half an ulp above the largest: overflow
        self.assertEqual(3.4028234663852886e38, f32(3.4028235e38))
        self.assertEqual(1.0, f32(1.0 + 2.0 ** -24))  # a tie goes to even
        self.assertEqual(1.0 + 2.0 ** -22, f32(1.0 + 3 * 2.0 ** -24))

    def test_portable_log2(self):
        log2 = reference_tree.portable_log2
        for e in range(-1074, 1024, 7):
            self.assertEqual(float(e), log2(2.0 ** e))
        for x in (3.0, 10.0, 0.7, 1e-300, 123456.789):
            self.assertAlmostEqual(1.0, log2(x) / (math.log(x) / math.log(2.0)), places=14)

    def test_splitmix64(self):
        # The generator's first outputs from state 0, as SplitMix64 gives them.
        generator = reference_tree.NodeGenerator(0, 0, 0)
        generator.state = 0
        self.assertEqual([0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F],
                         [generator.next() for _ in range(3)])


if __name__ == '__main__':
    unittest.main()
