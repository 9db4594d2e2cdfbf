# -*- coding: utf-8 -*-
"""The reference grower: the rules of growth (docs/dev/learner_rules.md) done
plainly, step by step, so that the fast learner can be held to it tree for
tree and bit for bit on small sets.

Nothing here is clever. Every node sorts its samples afresh for every feature
it examines, every candidate's left group is summed from scratch, nothing is
pruned, and every single-precision operation is a double operation rounded
once to binary32 (exact: a double holds more than twice a float's digits, so
the rounding of the double result is the correctly rounded float result).
Double arithmetic is Python's own. Growth keeps its work in explicit lists,
never in recursion.

Pure Python, for Python 2.7 and 3, no numpy. Too slow for anything but small
sets: O(nodes * features * n^2 * classes).

    grow(X, y, ...) -> dict of columns, as the package's native Tree has them
"""

import math
import struct

NAN = float('nan')
INF = float('inf')
EPSILON = 2.0 ** -52
MASK64 = (1 << 64) - 1
GOLDEN_GAMMA = 0x9E3779B97F4A7C15
MIX_1 = 0xBF58476D1CE4E5B9
MIX_2 = 0x94D049BB133111EB
SQRT_HALF = 0.70710678118654752440
LOG2_E = float.fromhex('0x1.71547652b82fep+0')

FLOAT32_MAX = float.fromhex('0x1.fffffep+127')

HEAVIEST = 'heaviest'
FIRST_MOST_FREQUENT = 'first_most_frequent'

_FLOAT32 = struct.Struct('<f')
_BITS32 = struct.Struct('<I')
_DOUBLE = struct.Struct('<d')
_DOUBLE_BITS = struct.Struct('<Q')


# ---------------------------------------------------------------- arithmetic

def f32(x):
    """x rounded to the nearest binary32, ties to even, as a C cast rounds:
    beyond the largest float, an infinity (struct refuses those)."""
    try:
        return _FLOAT32.unpack(_FLOAT32.pack(x))[0]
    except OverflowError:
        return math.copysign(INF, x)


def float32_bits(x):
    """The bits of x as a binary32 (x already a float32 value)."""
    return _BITS32.unpack(_FLOAT32.pack(x))[0]


def f32_next_up(x):
    """The least float32 above x (a float32 value below +infinity)."""
    if x == 0.0:
        return 2.0 ** -149
    bits = float32_bits(x)
    bits = bits + 1 if x > 0.0 else bits - 1  # negative: the magnitude shrinks
    return _FLOAT32.unpack(_BITS32.pack(bits))[0]


def divide(a, b):
    """a / b as IEEE 754 divides: by zero, an infinity or NaN (Python raises)."""
    if b != 0.0 or b != b:
        return a / b
    if a == 0.0 or a != a:
        return NAN
    return math.copysign(1.0, a) * math.copysign(1.0, b) * INF


def f32_add(a, b):
    return f32(a + b)


def f32_sub(a, b):
    return f32(a - b)


def f32_mul(a, b):
    return f32(a * b)


def f32_div(a, b):
    return f32(divide(a, b))


def series_log2(x):
    """log2(x) for x > 0 by the series of atanh: it makes the tables below."""
    m, e = math.frexp(x)
    if m < SQRT_HALF:
        m = m * 2.0
        e = e - 1
    s = (m - 1.0) / (m + 1.0)
    z = s * s
    q = 1.0 / 25.0
    for j in range(11, -1, -1):
        q = q * z + 1.0 / float(2 * j + 1)
    ln = (2.0 * s) * q
    return float(e) + ln * LOG2_E


# Per interval [c, c + 1/128) of the mantissa, c = 1 + i/128: 1 / c and log2(c).
LOG2_INVERSE = [1.0 / (1.0 + i / 128.0) for i in range(128)]
LOG2_START = [series_log2(1.0 + i / 128.0) for i in range(128)]


def portable_log2(x):
    """log2(x) for finite x > 0, exactly as the rules write it out."""
    subnormal = x < 2.0 ** -1022
    if subnormal:
        x = x * 2.0 ** 64  # exact
    bits = _DOUBLE_BITS.unpack(_DOUBLE.pack(x))[0]
    e = ((bits >> 52) & 0x7FF) - 1023
    i = (bits >> 45) & 0x7F
    m = _DOUBLE.unpack(_DOUBLE_BITS.pack((bits & 0xFFFFFFFFFFFFF) | 0x3FF0000000000000))[0]
    r = m * LOG2_INVERSE[i] - 1.0
    q = -1.0 / 8.0
    for j in range(7, 0, -1):
        q = q * r + (1.0 if j % 2 == 1 else -1.0) / float(j)
    ln = r * q
    result = (float(e) + LOG2_START[i]) + ln * LOG2_E
    if subnormal:
        result = result - 64.0  # "computed for x * 2^64, less 64"
    return result


def c_log2_c(c):
    """c * log2(c), 0 for c = 0 (and, as the learner's guard has it, below)."""
    if c > 0.0:
        return c * portable_log2(c)
    return 0.0


# ------------------------------------------------------------ feature draw

def splitmix64(z):
    """The SplitMix64 step: increment, then the output function."""
    z = (z + GOLDEN_GAMMA) & MASK64
    z = ((z ^ (z >> 30)) * MIX_1) & MASK64
    z = ((z ^ (z >> 27)) * MIX_2) & MASK64
    return z ^ (z >> 31)


class NodeGenerator(object):
    """A node's own generator, from the seed and the node's identity."""

    def __init__(self, seed, level, first):
        self.state = splitmix64(splitmix64(splitmix64(seed) ^ level) ^ first)

    def next(self):
        self.state = (self.state + GOLDEN_GAMMA) & MASK64
        t = self.state
        t = ((t ^ (t >> 30)) * MIX_1) & MASK64
        t = ((t ^ (t >> 27)) * MIX_2) & MASK64
        return t ^ (t >> 31)

    def uniform(self, n):
        """In [0, n): the high 64 bits of the 128-bit product."""
        return (self.next() * n) >> 64


def drawn_threshold(low, high, bits):
    """The threshold t, low < t <= high, that a node's 64-bit draw makes
    between its smallest and largest value of a feature (low < high)."""
    start = -FLOAT32_MAX if low == -INF else low
    end = FLOAT32_MAX if high == INF else high
    u = float(bits >> 11) * 2.0 ** -53
    t = f32(start + u * (end - start))
    if not t > low:
        t = f32_next_up(low)
    if t > high:
        t = high
    return t


# ------------------------------------------------------------------ params

class Params(object):
    """Every growth parameter; the defaults are the package's."""

    def __init__(self, max_depth=0, min_samples_split=2, min_samples_leaf=1,
                 min_weight_leaf=0.0, min_impurity_decrease=0.0, max_features=0, seed=0,
                 max_leaf_nodes=0, criterion='gini', leaf_rule=HEAVIEST,
                 stop_when_pure=True, search_leaves=False, splitter='best'):
        if criterion not in ('gini', 'entropy'):
            raise ValueError('criterion %r' % (criterion,))
        if splitter not in ('best', 'random'):
            raise ValueError('splitter %r' % (splitter,))
        self.splitter = splitter
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_leaf = float(min_weight_leaf)
        self.min_impurity_decrease = float(min_impurity_decrease)
        self.max_features = max_features
        self.seed = seed
        self.max_leaf_nodes = max_leaf_nodes
        self.criterion = criterion
        self.leaf_rule = leaf_rule
        self.stop_when_pure = stop_when_pure
        self.search_leaves = search_leaves

    @classmethod
    def of_class(cls, max_depth):
        """The rules of the class KavroDecisionTree."""
        return cls(max_depth=max_depth, min_samples_split=3, min_samples_leaf=0,
                   min_weight_leaf=0.0, min_impurity_decrease=-INF, max_features=0,
                   max_leaf_nodes=0, criterion='gini', leaf_rule=FIRST_MOST_FREQUENT,
                   stop_when_pure=False, search_leaves=True)


# ------------------------------------------------------------------ nodes

def is_nan(v):
    return v != v


def same_value(a, b):
    """Whether a and b fall in one run: equal (-0.0 == 0.0) or both NaN."""
    return a == b or (is_nan(a) and is_nan(b))


class Split(object):
    def __init__(self, cost, proposer, feature, threshold, n_left):
        self.cost = cost          # float (Gini) or double (entropy)
        self.proposer = proposer  # key of the run's first sample
        self.feature = feature
        self.threshold = threshold
        self.n_left = n_left

    def beats(self, other):
        """The tie rule: lower cost, then smaller proposer, then lower feature."""
        if other is None:
            return True
        if self.cost != other.cost:
            return self.cost < other.cost
        return (self.proposer, self.feature) < (other.proposer, other.feature)


class Node(object):
    """A node as it is made: its samples (keys ascending), where it sits, and
    what growth decided about it."""

    def __init__(self, keys, level, first, number):
        self.keys = keys
        self.level = level
        self.first = first      # b: position of its first sample in growth's order
        self.number = number    # the order nodes were made in (best-first ties)
        self.split = None       # the best split, when searched and one exists
        self.keeps_split = False  # its split fields hold self.split
        self.leaf = False
        self.left = None
        self.right = None
        self.label = 0
        self.priority = None


class Grower(object):
    def __init__(self, rows, labels, weights, params):
        self.rows = rows
        self.labels = labels
        self.weights = weights
        self.p = params
        self.n_features = len(rows[0]) if rows else 0
        self.made = 0
        self.root_weight = None

    # -- what a node holds

    def sweep_order(self, keys, feature):
        """Ascending value, NaN after every number, equal values by key."""
        def order(key):
            v = self.rows[key][feature]
            if is_nan(v):
                return (1, 0.0, key)
            return (0, v, key)
        return sorted(keys, key=order)

    def totals(self, keys):
        """The class list (first appearance, keys ascending), c_k per class and
        W of a node's samples, summed in the sweep order of feature 0."""
        classes = []
        for key in keys:
            if self.labels[key] not in classes:
                classes.append(self.labels[key])
        order = self.sweep_order(keys, 0) if self.n_features else list(keys)
        class_weight = [0.0] * len(classes)
        weight = 0.0
        for key in order:
            class_weight[classes.index(self.labels[key])] += self.weights[key]
            weight += self.weights[key]
        return classes, class_weight, weight

    def impurity(self, counts, weight):
        """A node's own impurity (double) from its weight per class, in the given order:
        0 when at most one class has weight (a node of weight 0 too)."""
        if len([c for c in counts if c > 0.0]) <= 1:
            return 0.0
        if self.p.criterion == 'gini':
            score = 0.0
            for c in counts:
                share = c / weight
                score = score + share * share
            return 1.0 - score
        s = 0.0
        for c in counts:
            s = s + c_log2_c(c)
        h = portable_log2(weight) - s / weight
        return h if h > 0.0 else 0.0

    # -- the cost of a split

    def cost(self, left, right, weight):
        """The cost of a split, each group given as (counts per class, its
        weight, the number of classes it holds weight of)."""
        if self.p.criterion == 'gini':
            n = f32(weight)
            cost = 0.0
            for counts, size, _ in (left, right):
                if size == 0.0:
                    continue  # a group of no weight adds nothing (zero weights: samples too)
                s = f32(size)
                score = 0.0
                for count in counts:
                    share = f32_div(f32(count), s)
                    score = f32_add(score, f32_mul(share, share))
                term = f32_mul(f32_sub(1.0, score), f32_div(s, n))
                cost = f32_add(cost, term)
            return cost
        cost = 0.0
        for counts, size, n_weighed in (left, right):
            if size == 0.0 or n_weighed <= 1:
                continue  # a group with weight in one class only (or none) adds 0
            s = 0.0
            for count in counts:
                s = s + c_log2_c(count)
            h = portable_log2(size) - divide(s, size)
            term = divide(size, weight) * h
            cost = cost + term
        return cost

    def classes_weighed(self, keys):
        """The number of classes that some sample of `keys` gives positive weight."""
        return len(set(self.labels[key] for key in keys if self.weights[key] > 0.0))

    # -- the search

    def examined_features(self, node, generator=None):
        """The features a node examines, in order, with its own draw (from
        `generator` when given, which the draw then advances)."""
        f_total = self.n_features
        wanted = self.p.max_features
        if wanted == 0 or wanted >= f_total:
            return list(range(f_total))
        if generator is None:
            generator = NodeGenerator(self.p.seed, node.level, node.first)
        perm = list(range(f_total))
        examined = []
        visited = 0
        i = 0
        while visited < wanted and i < f_total:
            j = i + generator.uniform(f_total - i)
            perm[i], perm[j] = perm[j], perm[i]
            feature = perm[i]
            examined.append(feature)
            values = [self.rows[key][feature] for key in node.keys]
            if not all(same_value(v, values[0]) for v in values):
                visited += 1  # a constant feature is examined but not counted
            i += 1
        return examined

    def drawn_candidates(self, node):
        """With drawn thresholds: per examined feature that is not constant
        in the node (its numbers), (feature, its sweep order, the threshold,
        the number of samples below it). The node's generator draws the
        features first, then one threshold per examined feature in order."""
        generator = NodeGenerator(self.p.seed, node.level, node.first)
        examined = self.examined_features(node, generator)
        draws = [generator.next() for _ in examined]
        out = []
        for feature, bits in zip(examined, draws):
            order = self.sweep_order(node.keys, feature)
            numbers = [self.rows[key][feature] for key in order
                       if not is_nan(self.rows[key][feature])]
            if not numbers or not numbers[0] < numbers[-1]:
                continue  # constant (or all NaN): proposes nothing
            threshold = drawn_threshold(numbers[0], numbers[-1], bits)
            n_left = len([key for key in order if self.rows[key][feature] < threshold])
            out.append((feature, order, threshold, n_left))
        return out

    def best_drawn_split(self, node, classes, class_weight, weight):
        best = None
        for feature, order, threshold, n_left in self.drawn_candidates(node):
            left, right = order[:n_left], order[n_left:]
            left_weight = 0.0
            left_counts = [0.0] * len(classes)
            for key in left:
                left_weight += self.weights[key]
                left_counts[classes.index(self.labels[key])] += self.weights[key]
            right_weight = weight - left_weight
            right_counts = [c - l for c, l in zip(class_weight, left_counts)]
            if not (len(left) >= self.p.min_samples_leaf and len(right) >= self.p.min_samples_leaf
                    and left_weight >= self.p.min_weight_leaf
                    and right_weight >= self.p.min_weight_leaf):
                continue
            cost = self.cost((left_counts, left_weight, self.classes_weighed(left)),
                             (right_counts, right_weight, self.classes_weighed(right)), weight)
            candidate = Split(cost, right[0], feature, threshold, n_left)
            if candidate.beats(best):
                best = candidate
        return best

    def best_split(self, node, classes, class_weight, weight):
        if self.p.splitter == 'random':
            return self.best_drawn_split(node, classes, class_weight, weight)
        best = None
        for feature in self.examined_features(node):
            order = self.sweep_order(node.keys, feature)
            for start in range(len(order)):
                value = self.rows[order[start]][feature]
                if start > 0 and same_value(self.rows[order[start - 1]][feature], value):
                    continue  # not the first sample of its run
                # Its left group: every sample before the run, but nothing
                # is below NaN, so the NaN run's is empty, like the first run's.
                left = [] if is_nan(value) else order[:start]
                n_left, n_right = len(left), len(order) - len(left)
                left_weight = 0.0
                left_counts = [0.0] * len(classes)
                for key in left:
                    left_weight += self.weights[key]
                    left_counts[classes.index(self.labels[key])] += self.weights[key]
                right_weight = weight - left_weight
                right_counts = [c - l for c, l in zip(class_weight, left_counts)]
                right = [key for key in order if key not in left]
                if not (n_left >= self.p.min_samples_leaf and n_right >= self.p.min_samples_leaf
                        and left_weight >= self.p.min_weight_leaf
                        and right_weight >= self.p.min_weight_leaf):
                    continue
                cost = self.cost((left_counts, left_weight, self.classes_weighed(left)),
                                 (right_counts, right_weight, self.classes_weighed(right)),
                                 weight)
                candidate = Split(cost, order[start], feature, value, n_left)
                if candidate.beats(best):
                    best = candidate
        return best

    # -- making nodes

    def leaf_label(self, keys):
        """From c_k (summed in feature 0's order), not from the value row."""
        classes, class_weight, _ = self.totals(keys)
        highest = max(class_weight)
        if self.p.leaf_rule == FIRST_MOST_FREQUENT and highest < 2:
            return self.labels[keys[0]]
        return min(label for label, c in zip(classes, class_weight) if c == highest)

    def make(self, keys, level, first):
        """A node, its leaf rules checked as it is made."""
        p = self.p
        node = Node(keys, level, first, self.made)
        self.made += 1
        classes, class_weight, weight = self.totals(keys)
        if self.root_weight is None:
            self.root_weight = weight
        # From c_k in class-list order: the stop rules and the priority use
        # this one; the reported impurity comes from the value row instead.
        impurity = self.impurity(class_weight, weight)
        n = len(keys)
        leaf = ((p.max_depth > 0 and level == p.max_depth)
                or n < p.min_samples_split or n < 2 * p.min_samples_leaf
                or weight < 2.0 * p.min_weight_leaf
                or (p.stop_when_pure and impurity <= EPSILON))
        if leaf and not p.search_leaves:
            self.end_as_leaf(node)
            return node
        node.split = self.best_split(node, classes, class_weight, weight)
        node.keeps_split = p.search_leaves and node.split is not None
        if node.split is None:
            leaf = True
        if not leaf:
            decrease = divide(weight, self.root_weight) * (impurity - float(node.split.cost))
            node.priority = decrease
            if decrease + EPSILON < p.min_impurity_decrease:
                leaf = True
        if leaf:
            self.end_as_leaf(node)
        return node

    def end_as_leaf(self, node):
        node.leaf = True
        node.keeps_split = self.p.search_leaves and node.split is not None
        node.label = self.leaf_label(node.keys)

    def expand(self, node):
        """Splits an inner node: its children, made (a chain-end leaf when
        nothing goes left)."""
        split = node.split
        node.keeps_split = True
        left_keys = [k for k in node.keys if self.rows[k][split.feature] < split.threshold]
        right_keys = [k for k in node.keys if not self.rows[k][split.feature] < split.threshold]
        assert len(left_keys) == split.n_left
        if not left_keys:
            # The right child would hold these very samples and choose this
            # split again: it is the leaf at the end of that chain. It holds
            # its parent's split (its own search would find the same), and in
            # best-first growth the split counts as one more leaf all the same.
            leaf = Node(list(node.keys), max(self.p.max_depth, node.level + 1), node.first,
                        self.made)
            self.made += 1
            leaf.split = split
            self.end_as_leaf(leaf)
            node.right = leaf
            return []
        node.left = self.make(left_keys, node.level + 1, node.first)
        node.right = self.make(right_keys, node.level + 1, node.first + len(left_keys))
        return [node.left, node.right]

    # -- growth

    def grow(self):
        root = self.make(list(range(len(self.rows))), 1, 0)
        if self.p.max_leaf_nodes == 0:
            pending = [root]
            while pending:
                node = pending.pop()
                if not node.leaf:
                    pending.extend(reversed(self.expand(node)))
            return root
        open_nodes = [] if root.leaf else [root]
        n_leaves = 1
        while open_nodes and n_leaves < self.p.max_leaf_nodes:
            chosen = open_nodes[0]
            for node in open_nodes[1:]:
                if node.priority > chosen.priority or (node.priority == chosen.priority
                                                       and node.number < chosen.number):
                    chosen = node
            open_nodes.remove(chosen)
            n_leaves += 1
            for child in self.expand(chosen):
                if not child.leaf:
                    open_nodes.append(child)
        for node in open_nodes:
            self.end_as_leaf(node)
        return root


# --------------------------------------------------------------- columns

def pre_order(root):
    order = []
    pending = [root]
    while pending:
        node = pending.pop()
        order.append(node)
        for child in (node.right, node.left):
            if child is not None:
                pending.append(child)
    return order


def columns(grower, root, value_labels):
    nodes = pre_order(root)
    index = dict((id(node), i) for i, node in enumerate(nodes))
    column_of = dict((label, c) for c, label in enumerate(value_labels))
    out = dict((name, []) for name in (
        'children_left', 'children_right', 'feature', 'threshold', 'split_cost', 'depth',
        'label', 'node_feature', 'node_threshold', 'level'))
    for node in nodes:
        out['children_left'].append(index[id(node.left)] if node.left is not None else -1)
        out['children_right'].append(index[id(node.right)] if node.right is not None else -1)
        held = node.split if node.keeps_split else None
        # An entropy cost (double) is rounded to the float32 column.
        out['split_cost'].append(f32(held.cost) if held is not None else 0.0)
        # The split fields a class node holds (the saved state's), 0 when none.
        out['node_feature'].append(held.feature if held is not None else 0)
        out['node_threshold'].append(held.threshold if held is not None else 0.0)
        out['feature'].append(-2 if node.leaf else held.feature)
        out['threshold'].append(-2.0 if node.leaf else held.threshold)
        out['level'].append(node.level)
        out['depth'].append(node.level - 1)
        out['label'].append(node.label if node.leaf else 0)

    # Statistics: a leaf's summed over its samples in ascending key order, an
    # inner node's its children's, from the last node back.
    count = len(nodes)
    n_samples = [0] * count
    weighted = [0.0] * count
    value = [[0.0] * len(value_labels) for _ in range(count)]
    for i in range(count - 1, -1, -1):
        node = nodes[i]
        if node.leaf:
            for key in node.keys:
                n_samples[i] += 1
                weighted[i] += grower.weights[key]
                value[i][column_of[grower.labels[key]]] += grower.weights[key]
            continue
        children = [index[id(c)] for c in (node.left, node.right) if c is not None]
        n_samples[i] = sum(n_samples[c] for c in children)
        weighted[i] = weighted[children[0]]
        value[i] = list(value[children[0]])
        for c in children[1:]:
            weighted[i] = weighted[i] + weighted[c]
            value[i] = [a + b for a, b in zip(value[i], value[c])]
    out['n_node_samples'] = n_samples
    out['weighted_n_node_samples'] = weighted
    out['value'] = value
    out['impurity'] = [grower.impurity(value[i], weighted[i]) for i in range(count)]
    # Each training sample's leaf: where the tree's walk takes its row.
    out['leaf_of_sample'] = [0] * len(grower.rows)
    for i, node in enumerate(nodes):
        if node.leaf:
            for key in node.keys:
                out['leaf_of_sample'][key] = i
    out['node_count'] = count
    out['n_features'] = grower.n_features
    out['labels'] = list(value_labels)
    out['max_depth'] = max(out['depth'])
    return out


def grow(X, y, sample_weight=None, criterion='gini', max_depth=0, min_samples_split=2,
         min_samples_leaf=1, min_weight_leaf=0.0, min_impurity_decrease=0.0, max_features=0,
         seed=0, max_leaf_nodes=0, class_rules=False, leaf_rule=HEAVIEST, stop_when_pure=True,
         search_leaves=False, value_labels=None, splitter='best'):
    """The tree of rows X (numbers, rounded to float32 as the class converts
    them; all of one length) with labels y (ints) and optional weights, as a
    dict of columns named as the package's Tree names them (lists), plus
    'level' (root 1), 'node_feature' / 'node_threshold': the split fields
    each node holds (a leaf's best split under search_leaves, 0 otherwise), as
    the class's saved state has them, and 'leaf_of_sample': each training
    row's leaf. value's columns are value_labels
    (default: the labels of y, ascending). class_rules: the class's rules
    under max_depth, every other parameter ignored. splitter 'random': one
    drawn threshold per examined feature (drawn_candidates)."""
    if class_rules:
        params = Params.of_class(max_depth)
    else:
        params = Params(max_depth, min_samples_split, min_samples_leaf, min_weight_leaf,
                        min_impurity_decrease, max_features, seed, max_leaf_nodes, criterion,
                        leaf_rule, stop_when_pure, search_leaves, splitter)
    rows = [[f32(float(v)) for v in row] for row in X]
    labels = [int(label) for label in y]
    if not rows or len(rows) != len(labels):
        raise ValueError('need as many labels as rows, and at least one row')
    if any(len(row) != len(rows[0]) for row in rows):
        raise ValueError('rows of different lengths')
    weights = [1.0] * len(rows) if sample_weight is None else [float(w) for w in sample_weight]
    if len(weights) != len(rows):
        raise ValueError('need one weight per row')
    grower = Grower(rows, labels, weights, params)
    root = grower.grow()
    if value_labels is None:
        value_labels = sorted(set(labels))
    return columns(grower, root, value_labels)
