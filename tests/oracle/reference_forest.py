# -*- coding: utf-8 -*-
"""The reference forest: tree i of a forest seeded s is the reference tree
(reference_tree.py) grown on the sample that tree i's own SplitMix64 stream
draws (docs/dev/learner_rules.md, "Forests"), and a forest's probabilities are
the trees' leaf shares summed in tree order and divided by the number of
trees. Plain Python for 2.7 and 3, no numpy; small sets only.

    grow_forest(X, y, n_labels, ...) -> list of reference trees
    predict_proba(trees, rows) -> list of rows of probabilities
"""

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
        if min_weight_fraction_leaf > 0.0:
            total = 0.0
            for weight in weights:  # in row order
                total += weight
            growth = dict(growth, min_weight_leaf=min_weight_fraction_leaf * total)
        trees.append(reference_tree.grow(rows, labels, sample_weight=None if unweighted else weights,
                                         seed=growth_seed, value_labels=list(range(n_labels)),
                                         **growth))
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
            shares = [v / weight if weight > 0.0 else 0.0 for v in tree['value'][leaf]]
            total = shares if total is None else [a + b for a, b in zip(total, shares)]
        out.append([v / float(len(trees)) for v in total])
    return out
