# -*- coding: utf-8 -*-
"""The reference forest: tree i of a forest seeded s is the reference tree
(reference_tree.py) grown on the sample that tree i's own SplitMix64 stream
draws (docs/dev/learner_rules.md, "Forests"), and a forest's probabilities are
the trees' leaf shares summed in tree order and divided by the number of
trees. Under a regression criterion y holds real targets and each tree is
the reference regression tree (reference_regression.py) of the same sample,
its leaf means summed in tree order and divided by the number of trees.
Plain Python for 2.7 and 3, no numpy; small sets only.

    grow_forest(X, y, n_labels, ...) -> list of reference trees
    predict_proba(trees, rows) -> list of rows of probabilities (or [mean])
"""

import reference_regression
import reference_tree
from reference_tree import GOLDEN_GAMMA, MASK64, splitmix64


class TreeDraws(object):
    """Tree `index`'s stream: each draw is the output function of the state,
    which then advances by the golden gamma."""

    def __init__(self, seed, index):
        # splitmix64 here is the output function of z advanced by the gamma.
        self.state = splitmix64(splitmix64(seed) ^ index)

    def next(self):
        out = splitmix64(self.state)
        self.state = (self.state + GOLDEN_GAMMA) & MASK64
        return out

    def below(self, n):
        return (self.next() * n) >> 64


def is_regression(growth):
    return growth.get('criterion') in reference_regression.CRITERIA


def tree_sample(seed, index, n_rows, bootstrap=True, max_samples=0):
    """(growth seed, per row the times it was drawn)."""
    draws = TreeDraws(seed, index)
    growth_seed = draws.next()
    if not bootstrap:
        return growth_seed, [1] * n_rows
    counts = [0] * n_rows
    for _ in range(max_samples or n_rows):
        counts[draws.below(n_rows)] += 1
    return growth_seed, counts


def grow_forest(X, y, n_labels, sample_weight=None, n_estimators=10, bootstrap=True,
                max_samples=0, seed=0, balanced_subsample=False, min_weight_fraction_leaf=0.0,
                **growth):
    trees = []
    for i in range(n_estimators):
        growth_seed, counts = tree_sample(seed, i, len(X), bootstrap, max_samples)
        class_weight = None
        if balanced_subsample and bootstrap:
            drawn = [0] * n_labels
            for label, count in zip(y, counts):
                drawn[label] += count
            present = sum(1 for d in drawn if d)
            total = sum(drawn)
            class_weight = [float(total) / (float(present) * float(d)) if d else 0.0 for d in drawn]
        rows, labels, weights = [], [], []
        for r in range(len(X)):
            w = 1.0 if sample_weight is None else float(sample_weight[r])
            if counts[r] == 0 or not w > 0.0:
                continue
            rows.append(X[r])
            labels.append(y[r])
            weight = float(counts[r]) * w
            if class_weight is not None:
                weight *= class_weight[y[r]]
            weights.append(weight)
        unweighted = not bootstrap and sample_weight is None
        tree_growth = growth
        if min_weight_fraction_leaf > 0.0:
            total = 0.0
            for weight in weights:  # in row order
                total += weight
            tree_growth = dict(growth, min_weight_leaf=min_weight_fraction_leaf * total)
        if is_regression(growth):
            tree = reference_regression.grow(rows, labels, sample_weight=None if unweighted else weights,
                                             seed=growth_seed, **tree_growth)
            tree['criterion'] = growth['criterion']
            trees.append(tree)
        else:
            trees.append(reference_tree.grow(rows, labels, sample_weight=None if unweighted else weights,
                                             seed=growth_seed, value_labels=list(range(n_labels)),
                                             **tree_growth))
    return trees


def leaf_of(tree, row):
    """The walk that follows: a row that would go left at a node without a
    left child goes right; NaN goes right."""
    row = [reference_tree.f32(float(v)) for v in row]
    at = 0
    while tree['children_left'][at] >= 0 or tree['children_right'][at] >= 0:
        left = row[tree['feature'][at]] < tree['threshold'][at]
        child = tree['children_left'][at] if left else -1
        at = child if child >= 0 else tree['children_right'][at]
    return at


def predict_proba(trees, rows):
    out = []
    for row in rows:
        total = None
        for tree in trees:
            leaf = leaf_of(tree, row)
            weight = tree['weighted_n_node_samples'][leaf]
            if tree.get('criterion') in reference_regression.CRITERIA:
                shares = list(tree['value'][leaf])  # the leaf's mean itself
            else:
                shares = [v / weight if weight > 0.0 else 0.0 for v in tree['value'][leaf]]
            total = shares if total is None else [a + b for a, b in zip(total, shares)]
        out.append([v / float(len(trees)) for v in total])
    return out


def oob_sums(trees, X, seed, max_samples=0):
    """Per training row, the sum in tree order of the value rows of the trees
    whose bootstrap missed it, and how many trees those were."""
    sums, counts = [None] * len(X), [0] * len(X)
    for i, tree in enumerate(trees):
        _, drawn = tree_sample(seed, i, len(X), True, max_samples)
        for r, row in enumerate(X):
            if drawn[r]:
                continue
            leaf = leaf_of(tree, row)
            weight = tree['weighted_n_node_samples'][leaf]
            if tree.get('criterion') in reference_regression.CRITERIA:
                shares = list(tree['value'][leaf])
            else:
                shares = [v / weight if weight > 0.0 else 0.0 for v in tree['value'][leaf]]
            sums[r] = shares if sums[r] is None else [a + b for a, b in zip(sums[r], shares)]
            counts[r] += 1
    width = len(trees[0]['value'][0])
    return [s if s is not None else [0.0] * width for s in sums], counts
