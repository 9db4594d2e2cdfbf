"""export_text: the tree as indented lines, one per node.

Also holds what the three exporters share: reading a model or a view into plain
lists once, and the wording of splits, labels, counts and numbers, so that the
text, the DOT source and the picture say the same thing about every node.
"""

from __future__ import absolute_import, division

import math
import numbers
import struct

# A line deeper than this keeps this many levels of indentation and names its
# depth instead: a chain a million levels deep would otherwise take terabytes.
INDENT_LEVELS = 30

_TEXT_TYPES = (type(u""), type(b""), bytearray)


def as_tree(model_or_tree):
    """A Tree view of a KavroDecisionTree or of a fitted KavroTreeClassifier,
    or the Tree itself."""
    from ._tree import Tree
    if isinstance(model_or_tree, Tree):
        return model_or_tree
    return Tree(model_or_tree)


def _float32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def _strip_zeros(digits):
    """'755.000' -> '755', '1.500e-05' -> '1.5e-05'."""
    mantissa, e, exponent = digits.partition("e")
    if "." in mantissa:
        mantissa = mantissa.rstrip("0").rstrip(".")
    return mantissa + e + exponent


def format_number(value, decimals):
    """A threshold or cost as the exporters print it.

    `decimals` digits after the point, trailing zeros dropped; in exponent form
    when the value is 10 million or more, or too small to show a nonzero digit
    (a threshold of 1e-05 must not read as 0). `decimals=None` prints the
    shortest digits that give back the stored single-precision value exactly.
    nan, inf and -inf as such; -0.0 as -0 (it splits exactly as 0 does).
    """
    value = float(value)
    if value != value:
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value == 0.0:
        return "-0" if math.copysign(1.0, value) < 0 else "0"
    if decimals is None:
        exact = _float32(value) == value
        for digits in range(1, 18):
            text = "%.*g" % (digits, value)
            back = float(text)
            if (_float32(back) if exact else back) == value:
                return text
        return repr(value)
    if abs(value) >= 1e7 or round(abs(value), decimals) == 0.0:
        return _strip_zeros("%.*e" % (decimals, value))
    return _strip_zeros("%.*f" % (decimals, value))


def _check_decimals(decimals):
    if decimals is None:
        return
    if isinstance(decimals, bool) or not isinstance(decimals, numbers.Integral) or decimals < 0:
        raise ValueError("decimals must be None or an integer >= 0, not %r" % (decimals,))


def _check_max_depth(max_depth):
    if max_depth is None:
        return
    if isinstance(max_depth, bool) or not isinstance(max_depth, numbers.Integral) or max_depth < 0:
        raise ValueError("max_depth must be None or an integer >= 0 (levels below the root "
                         "shown; 0 shows the root only), not %r" % (max_depth,))


def _rows(array_like):
    """Plain Python values of a 1-D numpy array, array.array or list."""
    if hasattr(array_like, "tolist"):
        return array_like.tolist()
    return list(array_like)


def _table(array_like):
    """Plain Python rows of a 2-D numpy array or a list of lists."""
    if hasattr(array_like, "tolist"):
        return array_like.tolist()
    return [_rows(row) for row in array_like]


class NodeText(object):
    """What the exporters say about the nodes of one tree.

    Reads the view's arrays into lists once (a Python loop over list items is
    several times faster than one over numpy scalars), checks the names and the
    statistics against the tree, and words each node.
    """

    def __init__(self, model_or_tree, feature_names=None, class_names=None, max_depth=None,
                 statistics=None, decimals=3, show_impurity=False):
        _check_decimals(decimals)
        _check_max_depth(max_depth)
        tree = as_tree(model_or_tree)
        self.left = _rows(tree.children_left)
        self.right = _rows(tree.children_right)
        self.feature = _rows(tree.feature)
        self.threshold = _rows(tree.threshold)
        self.impurity = _rows(tree.impurity)
        self.label = _rows(tree.label)
        self.is_leaf = [bool(leaf) for leaf in _rows(tree.is_leaf)]
        self.node_count = len(self.left)
        self.max_depth = max_depth
        self.decimals = decimals
        self.show_impurity = bool(show_impurity)
        self._read_statistics(tree, statistics)
        # A fitted estimator's view names its features and classes itself.
        if feature_names is None:
            feature_names = getattr(tree, "default_feature_names", None)
        if class_names is None:
            class_names = getattr(tree, "default_class_names", None)
        self._feature_names = self._check_feature_names(feature_names)
        self._class_names = self._check_class_names(class_names)

    # -- checks ---------------------------------------------------------------

    def _read_statistics(self, tree, statistics):
        if statistics is None:
            value = getattr(tree, "value", None)
            if value is None:
                self.classes = self.value = self.n_node_samples = None
                return
            classes, samples = tree.classes, tree.n_node_samples
        else:
            try:
                classes = statistics.classes
                value = statistics.value
                samples = statistics.n_node_samples
            except AttributeError:
                raise TypeError("statistics must be a NodeStatistics (tree.statistics(x, y)) "
                                "or None, not %s" % type(statistics).__name__)
        # Statistics may count labels of any sortable type (strings too).
        self.classes = _rows(classes)
        self.value = [[_count(count) for count in row] for row in _table(value)]
        self.n_node_samples = [int(n) for n in _rows(samples)]
        if len(self.value) != self.node_count or len(self.n_node_samples) != self.node_count:
            raise ValueError(
                "the statistics cover %d nodes, the tree has %d: compute them from this tree "
                "(tree.statistics(x, y))" % (len(self.value), self.node_count))
        for row in self.value:
            if len(row) != len(self.classes):
                raise ValueError("the statistics count %d classes per node but name %d classes"
                                 % (len(row), len(self.classes)))

    def _check_feature_names(self, feature_names):
        if feature_names is None:
            return None
        if isinstance(feature_names, _TEXT_TYPES):
            raise TypeError("feature_names must be a sequence of names, one per feature, "
                            "not a single string")
        names = ["%s" % (name,) for name in feature_names]
        used = [f for f, leaf in zip(self.feature, self.is_leaf) if not leaf]
        if used:
            highest = max(used)
            if highest >= len(names) or min(used) < 0:
                raise ValueError("feature_names has %d names but the tree splits on feature %d: "
                                 "give one name per feature, in column order"
                                 % (len(names), highest))
        return names

    def _check_class_names(self, class_names):
        if class_names is None:
            return None
        if class_names is True:
            # scikit-learn's symbolic names: y[i] for the i-th class, in the
            # ascending order of the labels (the statistics' classes, else the
            # leaves' labels).
            labels = (list(self.classes) if self.classes is not None else
                      sorted(set(l for l, leaf in zip(self.label, self.is_leaf) if leaf)))
            return dict((label, "y[%d]" % i) for i, label in enumerate(labels))
        if isinstance(class_names, _TEXT_TYPES):
            raise TypeError("class_names must be a dict {label: name} or a sequence of names "
                            "indexed by label, not a single string")
        if isinstance(class_names, dict):
            names = dict((label, "%s" % (name,)) for label, name in class_names.items())
        else:
            names = dict((label, "%s" % (name,)) for label, name in enumerate(class_names))
        shown = set(l for l, leaf in zip(self.label, self.is_leaf) if leaf)
        if self.classes is not None:
            shown.update(self.classes)
        missing = [label for label in shown if label not in names]
        if missing:
            try:
                missing.sort()
            except TypeError:  # numbers and strings together
                missing.sort(key=repr)
            raise ValueError(
                "class_names has no name for label %r%s: give a dict {label: name} or a "
                "sequence whose item i names label i" % (
                    missing[0], " (and %d more)" % (len(missing) - 1) if len(missing) > 1 else ""))
        return names

    # -- wording --------------------------------------------------------------

    def feature_name(self, feature):
        if self._feature_names is None:
            return "x[%d]" % feature
        return self._feature_names[feature]

    def class_name(self, label):
        if self._class_names is None:
            return "%s" % (label,)
        return self._class_names[label]

    def split(self, node, went_left=True):
        """'x[3] < 0.5' (the rows that go left) or 'x[3] >= 0.5' (all others)."""
        return "%s %s %s" % (self.feature_name(self.feature[node]), "<" if went_left else ">=",
                             format_number(self.threshold[node], self.decimals))

    def leaf_label(self, node):
        return "label %s" % self.class_name(self.label[node])

    def facts(self, node, names_counts=True):
        """['samples 80', 'counts {...}', 'gini 0.49'] as far as known and asked for.

        names_counts: counts as {class: count} (the text dump, where no legend
        says the order); otherwise as [n0, n1, ...] in ascending class order.
        """
        facts = []
        if self.value is not None:
            counts = self.value[node]
            facts.append("samples %d" % self.n_node_samples[node])
            if names_counts:
                facts.append("counts {%s}" % ", ".join(
                    "%s: %s" % (self.class_name(c), self.count(n))
                    for c, n in zip(self.classes, counts)))
            else:
                facts.append("counts [%s]" % ", ".join(self.count(n) for n in counts))
        if self.show_impurity:
            facts.append("gini %s" % format_number(self.impurity[node], self.decimals))
        return facts

    def count(self, n):
        """A count as an integer; a weight (not a whole number) as a number."""
        if isinstance(n, numbers.Integral):
            return "%d" % n
        return format_number(n, self.decimals)

    def nodes_below(self, node):
        """How many nodes the subtree under `node` holds, `node` excluded.

        In pre-order a subtree is a run of records that ends with the last node
        of its rightmost path (an inner node always has a right child).
        """
        last = node
        while not self.is_leaf[last]:
            last = self.right[last]
        return last - node

    def is_cut(self, depth):
        """Whether an inner node at `depth` has its children left out."""
        return self.max_depth is not None and depth >= self.max_depth


def _count(value):
    """A count of rows as an int, a weight that is no whole number as a float."""
    if isinstance(value, numbers.Integral):
        return int(value)
    value = float(value)
    return int(value) if value.is_integer() else value


_MISSING, _CUT = -1, -2


def _indent(depth):
    if depth == 0:
        return ""
    if depth <= INDENT_LEVELS:
        return "|   " * (depth - 1) + "|--- "
    return "|   " * (INDENT_LEVELS - 1) + "|--- [depth %d] " % depth


def export_text(model_or_tree, feature_names=None, class_names=None, max_depth=None,
                statistics=None, decimals=3, show_impurity=False):
    """The tree as text: one line per node, indented by depth, in pre-order.

    Parameters
    ----------
    model_or_tree : KavroDecisionTree, KavroTreeClassifier or Tree
        A trained model or a fitted estimator (read through Tree(...)), or a
        Tree view. An estimator's view names the classes by its ``classes_`` and
        the features by its ``feature_names_in_`` (when it has them) unless
        names are given; its counts are training weights.
    feature_names : sequence of str, optional
        Name of every feature, in column order; by default x[0], x[1], ...
    class_names : dict, sequence or True, optional
        A dict {label: name}, or a sequence whose item i names label i (for
        labels 0, 1, ...; an estimator's labels are the indices of its
        ``classes_``). True: scikit-learn's symbolic names, y[0], y[1], ... in
        ascending order of the labels. Every label shown must have a name
        (ValueError otherwise); by default labels are shown as numbers.
    max_depth : int, optional
        Levels shown below the root (0: the root only); deeper nodes are left
        out and a line "... N more nodes below" stands in for each subtree cut.
        By default the whole tree.
    statistics : NodeStatistics, optional
        Counts to show (tree.statistics(x, y)); by default the ones the Tree
        carries (tree.with_statistics(x, y)), if any. Each node then shows
        "samples N, counts {class: count, ...}".
    decimals : int or None
        Digits after the point of thresholds and costs (default 3); None prints
        the exact stored value. nan, inf, -inf and -0 print as such.
    show_impurity : bool
        Add the node's stored Gini cost ("gini 0.492").

    Returns
    -------
    str
        The lines, each ending with a newline. The first line is the root
        ("root", or "root: label L" for a one-leaf tree). Every other line starts
        with the split that leads to its node: "x[3] < 0.5" for the left child
        (a value strictly below the threshold goes left) and "x[3] >= 0.5" for
        the right child, which takes every other value, NaN included; a leaf
        adds ": label L". An inner node whose split sent no training row left
        shows "x[3] < 0.5: no training row went left" in place of its left child
        (the model cannot label a row that goes there; see missing_child of
        Tree.apply). Lines deeper than 30 levels keep the indentation of level
        30 and name their depth ("[depth 31]").
    """
    text = NodeText(model_or_tree, feature_names, class_names, max_depth, statistics, decimals,
                    show_impurity)
    lines = []
    # (node or a marker, depth, split text of the branch that leads there, parent)
    stack = [(0, 0, "root", 0)]
    while stack:
        node, depth, branch, parent = stack.pop()
        prefix = _indent(depth)
        if node == _MISSING:
            lines.append("%s%s: no training row went left" % (prefix, branch))
            continue
        if node == _CUT:
            lines.append("%s... %d more nodes below" % (prefix, text.nodes_below(parent)))
            continue
        line = prefix + branch
        if text.is_leaf[node]:
            line += ": " + text.leaf_label(node)
        facts = text.facts(node)
        if facts:
            line += "  (%s)" % ", ".join(facts)
        lines.append(line)
        if text.is_leaf[node]:
            continue
        if text.is_cut(depth):
            stack.append((_CUT, depth + 1, "", node))
            continue
        stack.append((text.right[node], depth + 1, text.split(node, False), node))
        left = text.left[node]
        stack.append((_MISSING if left < 0 else left, depth + 1, text.split(node, True), node))
    lines.append("")
    return "\n".join(lines)
