"""A plain grower of docs/dev/learner_rules.md, step for step, for the
estimator's differential tests: every node sorts its samples, sweeps every
candidate and keeps the best by the written order of comparisons, with
single-precision Gini done in numpy float32 scalars (one rounding per
operation) and entropy in Python floats (doubles).

Slow and small on purpose: no presorting, no incremental state beyond the
running sums the rules name. Needs numpy (Python 3 suites).
"""

import math
import struct

import numpy as np

F32 = np.float32
EPSILON = 2.0 ** -52
MASK = 2 ** 64 - 1
GOLDEN = 0x9E3779B97F4A7C15


def series_log2(x):
    m, e = math.frexp(x)
    if m < 0.70710678118654752440:
        m = 2 * m
        e = e - 1
    s = (m - 1) / (m + 1)
    z = s * s
    q = 1.0 / 25
    for j in range(11, -1, -1):
        q = q * z + 1.0 / (2 * j + 1)
    ln = (2 * s) * q
    return float(e) + ln * 1.4426950408889634


_STARTS = [1 + i / 128.0 for i in range(128)]
_INVERSES = [1 / start for start in _STARTS]
_LOG2_STARTS = [series_log2(start) for start in _STARTS]
_TERMS = dict((j, (1.0 if j % 2 else -1.0) / j) for j in range(1, 8))


def portable_log2(x):
    if x < 2.0 ** -1022:
        return portable_log2(x * 2.0 ** 64) - 64
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    e = ((bits >> 52) & 0x7FF) - 1023
    i = (bits >> 45) & 0x7F
    m = struct.unpack("<d", struct.pack("<Q", (bits & (2 ** 52 - 1)) | (1023 << 52)))[0]
    r = m * _INVERSES[i] - 1
    q = -1.0 / 8
    for j in range(7, 0, -1):
        q = q * r + _TERMS[j]
    ln = r * q
    return (float(e) + _LOG2_STARTS[i]) + ln * 1.4426950408889634


def _f(c):
    return c * portable_log2(c) if c > 0 else 0.0


def _mix(z):
    z = (z + GOLDEN) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


class _Draws(object):
    def __init__(self, seed, level, first):
        self.s = _mix(_mix(_mix(seed) ^ level) ^ first)

    def uniform(self, n):
        self.s = (self.s + GOLDEN) & MASK
        t = self.s
        t = ((t ^ (t >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        t = ((t ^ (t >> 27)) * 0x94D049BB133111EB) & MASK
        t = t ^ (t >> 31)
        return (t * n) >> 64


def _sort_key(value, key):
    # -0.0 equals 0.0 (== does so); NaN after every number.
    return (1, 0.0, key) if value != value else (0, value, key)


def gini_cost(groups, W):
    """groups: [(n_g, W_g, [count_gk in class-list order], classes of positive
    weight)] left, right."""
    N = F32(W)
    cost = F32(0.0)
    with np.errstate(divide="ignore", invalid="ignore"):  # a side of no weight
        for n_g, W_g, counts, _ in groups:
            if n_g == 0:
                continue
            s = F32(W_g)
            score = F32(0.0)
            for count in counts:
                p = F32(count) / s
                score = score + p * p
            cost = cost + (F32(1.0) - score) * (s / N)
    return cost


def entropy_cost(groups, W):
    cost = 0.0
    for n_g, W_g, counts, weighed in groups:
        if n_g == 0:
            continue
        if weighed <= 1:  # weight of one class only: a pure group
            continue
        S = 0.0
        for count in counts:
            S = S + _f(count)
        H = portable_log2(W_g) - S / W_g
        cost = cost + (W_g / W) * H
    return cost


def impurity(counts, W, criterion):
    if sum(1 for c in counts if c > 0) <= 1:
        return 0.0
    if criterion == "gini":
        total = 0.0
        for c in counts:
            share = c / W
            total = total + share * share
        return 1.0 - total
    S = 0.0
    for c in counts:
        S = S + _f(c)
    return max(0.0, portable_log2(W) - S / W)


class Node(object):
    def __init__(self, samples, level, first):
        self.samples = samples  # keys, in growth order
        self.level = level
        self.first = first
        self.left = self.right = None
        self.split = None  # (cost, key, feature, threshold, left keys, right keys)
        self.number = None


class ReferenceGrower(object):
    """grow(X float32 rows, y label ids, n_labels, weights or None, **params)
    -> dict of columns as the native tree reports them."""

    def __init__(self, X, y, n_labels, sample_weight=None, criterion="gini", max_depth=0,
                 min_samples_split=2, min_samples_leaf=1, min_weight_leaf=0.0,
                 min_impurity_decrease=0.0, max_features=0, seed=0, max_leaf_nodes=0):
        self.X = np.asarray(X, dtype=np.float32)
        self.y = [int(v) for v in y]
        self.n_labels = n_labels
        self.w = [1.0] * len(self.y) if sample_weight is None else [float(v) for v in sample_weight]
        self.criterion = criterion
        self.max_depth = max_depth
        self.mss, self.msl, self.mwl = min_samples_split, min_samples_leaf, min_weight_leaf
        self.mid = min_impurity_decrease
        self.max_features, self.seed, self.max_leaf_nodes = max_features, seed, max_leaf_nodes
        self.F = self.X.shape[1]

    # -- one node ------------------------------------------------------------

    def sweep(self, samples, feature):
        values = [float(self.X[i, feature]) for i in samples]
        return [key for _, key in sorted(
            ((_sort_key(v, k), k) for v, k in zip(values, samples)))]

    def node_sums(self, samples):
        classes = []
        for key in sorted(samples):
            if self.y[key] not in classes:
                classes.append(self.y[key])
        c = dict((k, 0.0) for k in classes)
        W = 0.0
        for key in self.sweep(samples, 0):
            c[self.y[key]] += self.w[key]
            W += self.w[key]
        return classes, c, W

    def best_split(self, node, classes, c, W):
        samples = node.samples
        if self.max_features == 0 or self.max_features >= self.F:
            order = list(range(self.F))
        else:
            draws = _Draws(self.seed, node.level, node.first)
            perm = list(range(self.F))
            order, visited = [], 0
            for i in range(self.F):
                if visited >= self.max_features:
                    break
                j = i + draws.uniform(self.F - i)
                perm[i], perm[j] = perm[j], perm[i]
                order.append(perm[i])
                column = [float(self.X[k, perm[i]]) for k in samples]
                distinct = set(_sort_key(v, 0)[:2] for v in column)
                if len(distinct) > 1:
                    visited += 1
        best = None
        for feature in order:
            swept = self.sweep(samples, feature)
            values = [float(self.X[k, feature]) for k in swept]
            L = dict((k, 0.0) for k in classes)
            weighed_left = set()
            right_weighed = dict((k, 0) for k in classes)  # positive-weight samples per class
            for key in samples:
                if self.w[key] > 0:
                    right_weighed[self.y[key]] += 1
            W_L = 0.0
            n = len(swept)
            for i in range(n):
                run_start = i == 0 or _sort_key(values[i], 0)[:2] != _sort_key(values[i - 1], 0)[:2]
                if run_start:
                    if values[i] != values[i]:
                        # Nothing is below NaN: the NaN run sends nothing left.
                        L = dict((k, 0.0) for k in classes)
                        W_L, weighed_left = 0.0, set()
                        right_weighed = dict((k, 0) for k in classes)
                        for key in samples:
                            if self.w[key] > 0:
                                right_weighed[self.y[key]] += 1
                        n_L, n_R = 0, n
                    else:
                        n_L, n_R = i, n - i
                    W_R = W - W_L
                    if (n_L >= self.msl and n_R >= self.msl and W_L >= self.mwl
                            and W_R >= self.mwl):
                        groups = [(n_L, W_L, [L[k] for k in classes], len(weighed_left)),
                                  (n_R, W_R, [c[k] - L[k] for k in classes],
                                   sum(1 for k in classes if right_weighed[k] > 0))]
                        cost = (gini_cost(groups, W) if self.criterion == "gini"
                                else entropy_cost(groups, W))
                        candidate = (cost, swept[i], feature)
                        # A side of no weight costs NaN (0 / 0), which is never
                        # less than anything: such a split is never chosen.
                        if cost == cost and (best is None or candidate < best[:3]):
                            best = candidate + (self.X[swept[i], feature], swept[:n_L])
                key = swept[i]
                L[self.y[key]] += self.w[key]
                W_L += self.w[key]
                if self.w[key] > 0:
                    weighed_left.add(self.y[key])
                    right_weighed[self.y[key]] -= 1
        return best

    def make(self, samples, level, first):
        """A node; a leaf, or a node with its best split found."""
        node = Node(samples, level, first)
        classes, c, W = self.node_sums(samples)
        node.classes, node.c, node.W = classes, c, W
        own = impurity([c[k] for k in classes], W, self.criterion)
        n = len(samples)
        if self.max_depth > 0 and level == self.max_depth:
            return node
        if n < self.mss or n < 2 * self.msl or W < 2 * self.mwl:
            return node
        if own <= EPSILON:
            return node
        best = self.best_split(node, classes, c, W)
        if best is None:
            return node
        cost = float(best[0])
        if (W / self.W_root) * (own - cost) + EPSILON < self.mid:
            return node
        left_set = set(best[4])
        node.split = (best[0], best[1], best[2], best[3],
                      [k for k in samples if k in left_set],
                      [k for k in samples if k not in left_set])
        node.priority = (W / self.W_root) * (own - cost)
        return node

    def children(self, node):
        cost, _, feature, threshold, left, right = node.split
        if not left:
            leaf = self.make_leaf(right, max(self.max_depth, node.level + 1), node.first)
            # Its best split is its parent's (the same samples): its cost is kept.
            leaf.kept_cost = cost
            node.right = leaf
            return [leaf]
        node.left = self.make(left, node.level + 1, node.first)
        node.right = self.make(right, node.level + 1, node.first + len(left))
        return [node.left, node.right]

    def make_leaf(self, samples, level, first):
        node = Node(samples, level, first)
        node.classes, node.c, node.W = self.node_sums(samples)
        return node

    # -- the tree ------------------------------------------------------------

    def grow(self):
        keys = list(range(len(self.y)))
        self.W_root = sum(self.w[k] for k in self.sweep(keys, 0))
        root = self.make(keys, 1, 0)
        if self.max_leaf_nodes == 0:
            stack = [root]
            while stack:
                node = stack.pop()
                if node.split is not None:
                    stack.extend(reversed(self.children(node)))
        else:
            made = [root]
            open_nodes = [root] if root.split is not None else []
            leaves = 1
            root.number = 0
            while open_nodes and leaves + 1 <= self.max_leaf_nodes:
                node = max(open_nodes, key=lambda m: (m.priority, -m.number))
                open_nodes.remove(node)
                for child in self.children(node):
                    child.number = len(made)
                    made.append(child)
                    if child.split is not None:
                        open_nodes.append(child)
                leaves += 1
            for node in open_nodes:
                node.split = None
        return self.columns(root)

    def columns(self, root):
        order = []
        stack = [root]
        while stack:
            node = stack.pop()
            order.append(node)
            for child in (node.right, node.left):
                if child is not None and node.split is not None:
                    stack.append(child)
        index = dict((id(node), i) for i, node in enumerate(order))
        n = len(order)
        out = dict(children_left=np.full(n, -1, np.int64), children_right=np.full(n, -1, np.int64),
                   feature=np.full(n, -2, np.int64), threshold=np.full(n, -2, np.float32),
                   split_cost=np.zeros(n, np.float32), depth=np.zeros(n, np.int64),
                   label=np.zeros(n, np.int32), n_node_samples=np.zeros(n, np.int64),
                   weighted_n_node_samples=np.zeros(n), value=np.zeros((n, self.n_labels)),
                   impurity=np.zeros(n))
        for i, node in enumerate(order):
            # The level growth gave it, less one: a lone right child's level
            # is max(max_depth, its parent's + 1), not always its place.
            out["depth"][i] = node.level - 1
            if node.split is not None:
                cost, _, feature, threshold, _, _ = node.split
                out["feature"][i] = feature
                out["threshold"][i] = threshold
                out["split_cost"][i] = F32(cost)
                if node.left is not None:
                    out["children_left"][i] = index[id(node.left)]
                out["children_right"][i] = index[id(node.right)]
            else:
                heaviest = max(node.classes, key=lambda k: (node.c[k], -k))
                out["label"][i] = heaviest
                out["split_cost"][i] = F32(getattr(node, "kept_cost", 0.0))
        # Counts: leaves over their samples in key order, inner nodes from their children.
        for i in range(n - 1, -1, -1):
            node = order[i]
            if node.split is None:
                for key in sorted(node.samples):
                    out["value"][i, self.y[key]] += self.w[key]
                    out["weighted_n_node_samples"][i] += self.w[key]
                out["n_node_samples"][i] = len(node.samples)
            else:
                for child in (out["children_left"][i], out["children_right"][i]):
                    if child >= 0:
                        out["value"][i] += out["value"][child]
                        out["weighted_n_node_samples"][i] += out["weighted_n_node_samples"][child]
                        out["n_node_samples"][i] += out["n_node_samples"][child]
            out["impurity"][i] = impurity(list(out["value"][i]), out["weighted_n_node_samples"][i],
                                          self.criterion)
        return out


def reference_tree(X, y, n_labels, sample_weight=None, **params):
    return ReferenceGrower(X, y, n_labels, sample_weight, **params).grow()
