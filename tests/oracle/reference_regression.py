# -*- coding: utf-8 -*-
"""The reference grower of regression trees: the rules of growth
(docs/dev/learner_rules.md, "Regression") done plainly, on the reference
grower's nodes, draws and growth order (reference_tree.py), with the
regression criteria's statistics in place of class counts.

As plain as its parent: every node sorts its samples afresh for every feature,
every candidate's left group is summed from scratch in sweep order, and every
operation is Python's own double operation, in the order the rules give.

    grow(X, y, ...) -> dict of columns, as the package's native Tree has them
"""

import reference_tree as ref
from reference_tree import divide

CRITERIA = ('squared_error', 'friedman_mse', 'poisson')
LN2 = float.fromhex('0x1.62e42fefa39efp-1')
POISSON_EPSILON = 2.0 ** -52


def target_log_term(y):
    return y * ref.portable_log2(y) if y > 0.0 else 0.0


def group_cost(criterion, w_left, w_right, s_left, s_right, w, q, t):
    """A candidate's cost in the sweep: lower wins (Friedman's: minus its
    improvement; Poisson's in bits, +infinity where it is no candidate)."""
    if criterion == 'poisson':
        if not (s_left > POISSON_EPSILON and s_right > POISSON_EPSILON and w_left > 0.0
                and w_right > 0.0):
            return ref.INF
        t_left = s_left * ref.portable_log2(s_left / w_left)
        t_right = s_right * ref.portable_log2(s_right / w_right)
        return (t - (t_left + t_right)) / w
    if criterion == 'squared_error':
        t = 0.0
        if w_left > 0.0:
            t = t + divide(s_left * s_left, w_left)
        if w_right > 0.0:
            t = t + divide(s_right * s_right, w_right)
        return divide(q - t, w) if w > 0.0 else 0.0
    if not (w_left > 0.0 and w_right > 0.0):
        return 0.0
    d = w_right * s_left - w_left * s_right
    return -divide(d * d, w_left * w_right)


def node_impurity(criterion, w, s, q, t, vary):
    if not (w > 0.0) or not vary:
        return 0.0
    if criterion == 'poisson':
        if not (s > 0.0):
            return 0.0
        v = (t - s * ref.portable_log2(s / w)) / w
        return LN2 * v if v > 0.0 else 0.0
    mean = s / w
    v = q / w - mean * mean
    return v if v > 0.0 else 0.0


class RegressionGrower(ref.Grower):
    def __init__(self, rows, targets, weights, params):
        ref.Grower.__init__(self, rows, [0] * len(rows), weights, params)
        self.targets = targets

    def varies(self, keys):
        """Whether two samples of positive weight differ in target."""
        seen = set(self.targets[k] for k in keys if self.weights[k] > 0.0)
        return len(seen) > 1

    def totals(self, keys):
        """W, S = sum of w * y, Q = sum of (w * y) * y and T = sum of
        w * (y log2 y) in feature 0's sweep order."""
        order = self.sweep_order(keys, 0)
        w = s = q = t = 0.0
        for key in order:
            wy = self.weights[key] * self.targets[key]
            w = w + self.weights[key]
            s = s + wy
            q = q + wy * self.targets[key]
            if self.p.criterion == 'poisson':
                t = t + self.weights[key] * target_log_term(self.targets[key])
        return None, (s, q, t, self.varies(keys)), w

    def impurity(self, stats, weight):
        if not isinstance(stats, tuple):
            return 0.0  # the class columns' placeholder; regression_columns replaces it
        s, q, t, vary = stats
        return node_impurity(self.p.criterion, weight, s, q, t, vary)

    def best_split(self, node, _classes, stats, weight):
        s_total, q_total, t_total, _ = stats
        criterion = self.p.criterion
        best = None
        if self.p.splitter == 'random':
            for feature, order, threshold, n_left in self.drawn_candidates(node):
                w_left = s_left = 0.0
                for key in order[:n_left]:
                    w_left = w_left + self.weights[key]
                    s_left = s_left + self.weights[key] * self.targets[key]
                w_right = weight - w_left
                if not (n_left >= self.p.min_samples_leaf
                        and len(order) - n_left >= self.p.min_samples_leaf
                        and w_left >= self.p.min_weight_leaf
                        and w_right >= self.p.min_weight_leaf):
                    continue
                cost = group_cost(criterion, w_left, w_right, s_left, s_total - s_left, weight,
                                  q_total, t_total)
                if cost == ref.INF:
                    continue
                candidate = ref.Split(cost, order[n_left], feature, threshold, n_left)
                if candidate.beats(best):
                    best = candidate
            return self.recorded(best, stats, weight)
        for feature in self.examined_features(node):
            order = self.sweep_order(node.keys, feature)
            for start in range(len(order)):
                value = self.rows[order[start]][feature]
                if start > 0 and ref.same_value(self.rows[order[start - 1]][feature], value):
                    continue
                left = [] if ref.is_nan(value) else order[:start]
                n_left, n_right = len(left), len(order) - len(left)
                w_left = s_left = 0.0
                for key in left:
                    w_left = w_left + self.weights[key]
                    s_left = s_left + self.weights[key] * self.targets[key]
                w_right = weight - w_left
                s_right = s_total - s_left
                if not (n_left >= self.p.min_samples_leaf and n_right >= self.p.min_samples_leaf
                        and w_left >= self.p.min_weight_leaf
                        and w_right >= self.p.min_weight_leaf):
                    continue
                cost = group_cost(criterion, w_left, w_right, s_left, s_right, weight, q_total,
                                  t_total)
                if cost == ref.INF:
                    continue  # no candidate (Poisson: a group without a target sum)
                candidate = ref.Split(cost, order[start], feature, value, n_left)
                if candidate.beats(best):
                    best = candidate
        return self.recorded(best, stats, weight)

    def recorded(self, best, stats, weight):
        """The winner with the cost a node records."""
        criterion = self.p.criterion
        if best is not None and criterion == 'friedman_mse':
            # The recorded cost: the node's impurity less the improvement / W / W.
            impurity = self.impurity(stats, weight)
            best.cost = impurity - divide(divide(-best.cost, weight), weight)
        elif best is not None and criterion == 'poisson':
            best.cost = LN2 * best.cost  # bits to nats
        return best

    def leaf_label(self, keys):
        return 0


def regression_columns(grower, root):
    out = ref.columns(grower, root, [0])
    nodes = ref.pre_order(root)
    index = dict((id(node), i) for i, node in enumerate(nodes))
    count = len(nodes)
    n_samples = [0] * count
    weighted = [0.0] * count
    sums = [0.0] * count
    squares = [0.0] * count
    logs = [0.0] * count
    poisson = grower.p.criterion == 'poisson'
    targets = [set() for _ in range(count)]
    for i in range(count - 1, -1, -1):
        node = nodes[i]
        if node.leaf:
            for key in node.keys:  # ascending keys
                w = grower.weights[key]
                wy = w * grower.targets[key]
                n_samples[i] += 1
                weighted[i] = weighted[i] + w
                sums[i] = sums[i] + wy
                squares[i] = squares[i] + wy * grower.targets[key]
                if poisson:
                    logs[i] = logs[i] + w * target_log_term(grower.targets[key])
                if w > 0.0:
                    targets[i].add(grower.targets[key])
            continue
        for child in (node.left, node.right):
            if child is None:
                continue
            c = index[id(child)]
            n_samples[i] += n_samples[c]
            weighted[i] = weighted[i] + weighted[c]
            sums[i] = sums[i] + sums[c]
            squares[i] = squares[i] + squares[c]
            logs[i] = logs[i] + logs[c]
            targets[i] |= targets[c]
    out['n_node_samples'] = n_samples
    out['weighted_n_node_samples'] = weighted
    out['value'] = [[sums[i] / weighted[i] if weighted[i] > 0.0 else 0.0] for i in range(count)]
    out['impurity'] = [node_impurity(grower.p.criterion, weighted[i], sums[i], squares[i], logs[i],
                                     len(targets[i]) > 1) for i in range(count)]
    return out


def grow(X, y, sample_weight=None, criterion='squared_error', max_depth=0, min_samples_split=2,
         min_samples_leaf=1, min_weight_leaf=0.0, min_impurity_decrease=0.0, max_features=0,
         seed=0, max_leaf_nodes=0, splitter='best'):
    """The regression tree of rows X (rounded to float32) and real targets y,
    as reference_tree.grow gives a class tree's columns (value: n x 1 means)."""
    if criterion not in CRITERIA:
        raise ValueError('criterion %r' % (criterion,))
    params = ref.Params(max_depth, min_samples_split, min_samples_leaf, min_weight_leaf,
                        min_impurity_decrease, max_features, seed, max_leaf_nodes,
                        splitter=splitter)
    params.criterion = criterion
    rows = [[ref.f32(float(v)) for v in row] for row in X]
    targets = [float(t) for t in y]
    if not rows or len(rows) != len(targets):
        raise ValueError('need as many targets as rows, and at least one row')
    if any(len(row) != len(rows[0]) for row in rows):
        raise ValueError('rows of different lengths')
    weights = [1.0] * len(rows) if sample_weight is None else [float(w) for w in sample_weight]
    grower = RegressionGrower(rows, targets, weights, params)
    root = grower.grow()
    return regression_columns(grower, root)
