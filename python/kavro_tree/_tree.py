"""The tree view: a trained KavroDecisionTree as flat node arrays, and where
rows go in it.

Node `i` is the `i`-th node of the model's pre-order (a node, its left
subtree, its right subtree), so the root is 0 and every subtree is the
contiguous range from its root to the root's last descendant. The native
module (`kavro_tree._core`) decodes the model's saved state, and rows are
never walked in Python: `apply` hands them to the native tree's walk.
"""

import copy
import numbers
from array import array

from ._compat import PY2, numpy_or_none, require
from ._state import INT64, NO_LABEL, checked_state, core_tree, node_arrays, saved_state

MISSING_CHILD_MODES = ("raise", "follow")


class NodeStatistics(object):
    """What reached every node of a tree when a set of labelled rows was sent
    down it.

    Attributes
    ----------
    classes : array or list
        The distinct labels, in ascending order.
    value : int64 numpy array, or a list of lists without numpy
        Counts of shape (node_count, n_classes): ``value[i][j]`` rows of
        class ``classes[j]`` reached node ``i``.
    n_node_samples : int64 numpy array, or a list without numpy
        The number of rows that reached each node (the sums of `value`'s
        rows).
    """

    __slots__ = ("classes", "value", "n_node_samples")

    def __init__(self, classes, value, n_node_samples):
        self.classes = classes
        self.value = value
        self.n_node_samples = n_node_samples

    def __repr__(self):
        return "NodeStatistics(n_nodes=%d, classes=%r)" % (len(self.n_node_samples),
                                                           list(self.classes))


def _array_property(name, doc):
    def get(self):
        return self._arrays[name]
    return property(get, doc=doc)


class Tree(object):
    """A trained KavroDecisionTree as node arrays, read from its saved state;
    or the tree of a fitted KavroTreeClassifier.

    `Tree(estimator)` views the estimator's tree: its `label` values and its
    statistics' `classes` are indices in the estimator's ``classes_`` (leaves
    labelled as `predict` labels them), `value` holds the training weights,
    `impurity` each node's own impurity, and the exporters name classes and
    features after the estimator's ``classes_`` and ``feature_names_in_``.

    `Tree(model)` reads the model's state once: the view is a snapshot, and
    training the model again does not change it. `Tree.from_state(data)`
    reads a state (`model.__reduce__()[2]`, or bytes saved from it) after the
    class's own loader has checked it, so bytes that are no state raise the
    class's ValueError.

    Nodes are numbered in pre-order, the root 0, a node's left child (when it
    has one) the next number. The arrays follow scikit-learn's fitted
    ``tree_`` where it has the same thing, with two differences: a value
    strictly below `threshold` goes left (scikit-learn: at most the
    threshold), everything else, NaN included, goes right; and `-1` in
    `children_left` also marks an inner node without a left child (its split
    sent no training row left; a row that needs that child stops the class's
    `predict` with "Expected a left child node!", see `missing_child`).

    The arrays are numpy arrays (read-only) when numpy can be imported, else
    ``array.array`` objects (write-protected copies are not possible there: do not
    change them); they hold the same values either way.

    Methods that take rows (`apply`, `predict`, `decision_path`, `statistics`,
    `with_statistics`) accept everything the class's `predict` accepts, and
    take `missing_child`: "raise" (the default) stops with the class's own
    exception and message when a row needs a child that the node lacks;
    "follow" sends such a row on to the child the node has, so it ends where
    the training rows of that node ended.

    A view can carry the statistics of a set of rows (`with_statistics`, or
    `statistics=` a NodeStatistics): `n_node_samples`, `value` and `classes`,
    as scikit-learn names them; None when it carries none. Statistics given
    with `statistics=` must be counts that rows sent down this tree can give
    (non-negative integers, each inner node's the sum of its children's),
    else ValueError.

    Parameters
    ----------
    model : KavroDecisionTree or KavroTreeClassifier
        A trained model (an untrained one raises ValueError), or a fitted
        estimator.
    statistics : NodeStatistics, optional
        Counts for the view to carry (``Tree(model).statistics(x, y)`` of any
        rows).
    """

    children_left = _array_property(
        "children_left", "int64, the left child of each node, or -1 (a leaf, or an inner "
        "node whose split sent nothing left).")
    children_right = _array_property(
        "children_right", "int64, the right child of each node, or -1 at a leaf.")
    feature = _array_property(
        "feature", "int64, the feature index each inner node tests; -2 at leaves.")
    threshold = _array_property(
        "threshold", "float64 holding each inner node's float32 threshold exactly (a "
        "signalling NaN as the quiet NaN of the same sign and payload); a value strictly "
        "below it goes left. -2.0 at leaves.")
    impurity = _array_property(
        "impurity", "float64 holding each node's stored float32 Gini cost: the cost of the "
        "node's split for an inner node, the node's own Gini impurity for a leaf.")
    depth = _array_property(
        "depth", "int64, each node's distance from the root (the root at 0).")
    label = _array_property(
        "label", "int64, each leaf's label (an int32); NO_LABEL (-2**31 - 1) at inner nodes.")
    is_leaf = _array_property("is_leaf", "bool, whether each node is a leaf.")

    def __init__(self, model, statistics=None):
        if _is_estimator(model):
            self._setup_fitted(model, statistics)
            return
        self._setup(saved_state(model), statistics)

    @classmethod
    def from_state(cls, data, statistics=None):
        """The view of a saved state.

        Parameters
        ----------
        data : bytes-like
            A state, ``model.__reduce__()[2]`` or bytes saved from it. The
            class's loader checks it first: bytes that are no state raise its
            ValueError.
        statistics : NodeStatistics, optional
            Counts for the view to carry, as for `Tree`.

        Returns
        -------
        Tree
        """
        tree = cls.__new__(cls)
        tree._setup(checked_state(data), statistics)
        return tree

    def _setup_fitted(self, estimator, statistics):
        """The view of a fitted KavroTreeClassifier's tree: labels and the
        statistics' classes are indices in its classes_ (its names, and its
        feature names, are the exporters' defaults); `impurity` is each node's
        own impurity; `value` the training weight of each class."""
        np = require("numpy", "kavro_tree.Tree of a KavroTreeClassifier")
        fitted = estimator.tree_
        self._np = np
        self._core = fitted.core
        is_leaf = (fitted.children_left < 0) & (fitted.children_right < 0)
        ranks = fitted.predicted
        arrays = {
            "children_left": fitted.children_left,
            "children_right": fitted.children_right,
            "feature": fitted.feature,
            "threshold": fitted.threshold,
            "impurity": fitted.impurity,
            "depth": fitted.depth,
            "label": np.where(is_leaf, ranks, NO_LABEL).astype(np.int64),
            "is_leaf": is_leaf,
        }
        arrays = dict((name, _read_only(np, value)) for name, value in arrays.items())
        self._depth_limit = int(fitted.core.params["max_depth"])
        self._n_leaves = int(np.count_nonzero(is_leaf))
        self._max_depth = int(fitted.max_depth)
        self._arrays = arrays
        self._parents = None
        self._subtree_ends = None
        names = getattr(estimator, "feature_names_in_", None)
        self.default_feature_names = None if names is None else [str(n) for n in names]
        self.default_class_names = ["%s" % (label,) for label in estimator.classes_]
        self._statistics = None
        self._attach(NodeStatistics(np.arange(estimator.n_classes_), fitted._value_2d,
                                    fitted.n_node_samples), check=False)
        if statistics is not None:
            self._attach(statistics)

    def _setup(self, state, statistics):
        np = numpy_or_none()
        self._np = np
        self._core = core_tree(state)
        self.default_feature_names = None
        self.default_class_names = None
        arrays = node_arrays(self._core, np)
        self._depth_limit = arrays.pop("depth_limit")
        if np is not None:
            self._n_leaves = int(np.count_nonzero(arrays["is_leaf"]))
            self._max_depth = int(arrays["depth"].max())
        else:
            self._n_leaves = sum(arrays["is_leaf"])
            self._max_depth = max(arrays["depth"])
        self._arrays = arrays
        self._parents = None
        self._subtree_ends = None
        self._statistics = None
        if statistics is not None:
            self._attach(statistics)

    def _attach(self, statistics, check=True):
        """Carries `statistics`; with `check` (counts from elsewhere than this
        view's own walk), only counts that rows sent down this tree can give."""
        if not isinstance(statistics, NodeStatistics):
            raise TypeError("statistics must be a NodeStatistics (from Tree.statistics), not %r"
                            % type(statistics).__name__)
        if len(statistics.n_node_samples) != self.node_count:
            raise ValueError("these statistics are of a tree of %d nodes, this tree has %d"
                             % (len(statistics.n_node_samples), self.node_count))
        if check:
            problem = (self._statistics_problem_numpy(self._np, statistics) if self._np is not None
                       else self._statistics_problem_plain(statistics))
            if problem is not None:
                raise ValueError("these statistics are not counts of rows sent down this tree: "
                                 + problem)
        self._statistics = statistics

    def _statistics_problem_numpy(self, np, statistics):
        """What makes `statistics` no counts of rows sent down this tree (None
        when nothing does): counts that are no non-negative integers, node
        totals that are not their counts' sums, an inner node whose counts are
        not those of its children together. One pass over the nodes' arrays,
        whatever the depth."""
        n, k = self.node_count, len(statistics.classes)
        value = np.asarray(statistics.value)
        samples = np.asarray(statistics.n_node_samples)
        if value.shape != (n, k) or value.dtype.kind not in "iu":
            return ("value must hold integer counts of shape (%d, %d), not %s of shape %r"
                    % (n, k, value.dtype, value.shape))
        if samples.shape != (n,) or samples.dtype.kind not in "iu":
            return ("n_node_samples must hold %d integer counts, not %s of shape %r"
                    % (n, samples.dtype, samples.shape))
        negative = np.flatnonzero((value < 0).any(axis=1))
        if negative.size:
            node = int(negative[0])
            return "node %d has a negative count, %r" % (node, value[node].tolist())
        # Every node's counts are at most the root's once the sums below hold:
        # bounding the root's total keeps every sum within int64.
        total = sum(int(count) for count in value[0])
        if total >= 2 ** 63:
            return "the root's counts add up to %d, more than int64 holds" % total
        value = value.astype(np.int64)
        off = np.flatnonzero(value.sum(axis=1) != samples)
        if off.size:
            node = int(off[0])
            return ("n_node_samples[%d] is %d, but the node's counts %r add up to %d"
                    % (node, int(samples[node]), value[node].tolist(), int(value[node].sum())))
        inner = np.flatnonzero(~self._arrays["is_leaf"])
        left = self._arrays["children_left"][inner]
        below = value[self._arrays["children_right"][inner]]
        has_left = left >= 0
        below[has_left] += value[left[has_left]]
        off = np.flatnonzero((below != value[inner]).any(axis=1))
        if off.size:
            node = int(inner[off[0]])
            return ("node %d holds %r rows of each class, but its children hold %r together"
                    % (node, value[node].tolist(), below[off[0]].tolist()))
        return None

    def _statistics_problem_plain(self, statistics):
        """_statistics_problem_numpy on lists."""
        n, k = self.node_count, len(statistics.classes)
        value, samples = statistics.value, statistics.n_node_samples
        if len(value) != n:
            return "value must hold counts of %d nodes, not %d" % (n, len(value))
        for node in range(n):
            counts = value[node]
            if len(counts) != k or not all(isinstance(c, numbers.Integral) for c in counts):
                return "node %d: value must hold %d integer counts, not %r" % (node, k, counts)
            if any(c < 0 for c in counts):
                return "node %d has a negative count, %r" % (node, list(counts))
            if not isinstance(samples[node], numbers.Integral) or samples[node] != sum(counts):
                return ("n_node_samples[%d] is %r, but the node's counts %r add up to %d"
                        % (node, samples[node], list(counts), sum(counts)))
        left, right = self._arrays["children_left"], self._arrays["children_right"]
        for node in range(n):
            if right[node] < 0:
                continue
            below = list(value[right[node]])
            if left[node] >= 0:
                below = [a + b for a, b in zip(below, value[left[node]])]
            if below != list(value[node]):
                return ("node %d holds %r rows of each class, but its children hold %r together"
                        % (node, list(value[node]), below))
        return None

    # -- sizes -------------------------------------------------------------

    @property
    def node_count(self):
        """The number of nodes."""
        return len(self._arrays["is_leaf"])

    @property
    def n_leaves(self):
        """The number of leaves."""
        return self._n_leaves

    @property
    def max_depth(self):
        """The depth of the deepest node, the root at 0."""
        return self._max_depth

    @property
    def depth_limit(self):
        """The model's own max_depth, as given to KavroDecisionTree: the root is
        at depth 1, and 0 means no limit."""
        return self._depth_limit

    # -- carried statistics ------------------------------------------------

    @property
    def n_node_samples(self):
        """Rows that reached each node, of the statistics this view carries (or None)."""
        return None if self._statistics is None else self._statistics.n_node_samples

    @property
    def value(self):
        """Class counts per node (node_count x n_classes) of the statistics this
        view carries (or None)."""
        return None if self._statistics is None else self._statistics.value

    @property
    def classes(self):
        """The classes (ascending) of the statistics this view carries (or None)."""
        return None if self._statistics is None else self._statistics.classes

    def __repr__(self):
        return ("<kavro_tree.Tree: %d nodes, %d leaves, max_depth %d, depth_limit %d>"
                % (self.node_count, self.n_leaves, self.max_depth, self.depth_limit))

    # -- where rows go -----------------------------------------------------

    def apply(self, x, missing_child="raise"):
        """The index of the leaf each row of `x` ends in.

        Parameters
        ----------
        x : rows
            Anything the class's `predict` accepts: a 2-D numpy array, or a
            sequence of rows of numbers or float buffers.
        missing_child : {"raise", "follow"}, default "raise"
            What a row does at an inner node without a left child when it
            would go left: "raise" stops the call with the class's own
            ValueError ("Expected a left child node!"); "follow" sends it on to
            the right child, the one the node has.

        Returns
        -------
        int64 numpy array, or ``array.array`` of "q" items without numpy
            One node index per row, in row order.
        """
        if missing_child not in MISSING_CHILD_MODES:
            raise ValueError("missing_child must be 'raise' or 'follow', not %r"
                             % (missing_child,))
        leaves = self._core.apply(x, follow=missing_child == "follow")
        if self._np is not None:
            return self._np.asarray(leaves)
        plain = array(INT64)
        data = memoryview(leaves).tobytes()
        if PY2:
            plain.fromstring(data)
        else:
            plain.frombytes(data)
        return plain

    def predict(self, x, missing_child="raise"):
        """The label of the leaf each row ends in.

        With "raise" these are the class's own `predict` labels (or its
        exception); with "follow", the same labels wherever the class gives
        one, and a label for every other row.

        Parameters
        ----------
        x : rows
            Anything the class's `predict` accepts: a 2-D numpy array, or a
            sequence of rows of numbers or float buffers.
        missing_child : {"raise", "follow"}, default "raise"
            What a row does at an inner node without a left child when it
            would go left: "raise" stops the call with the class's own
            ValueError ("Expected a left child node!"); "follow" sends it on to
            the right child, the one the node has.

        Returns
        -------
        int64 numpy array, or a list without numpy
            One label per row, in row order.
        """
        leaves = self.apply(x, missing_child)
        label = self._arrays["label"]
        if self._np is not None:
            return label[leaves]
        return [label[leaf] for leaf in leaves]

    def decision_path(self, x, missing_child="raise"):
        """The nodes each row visits, root to leaf.

        Parameters
        ----------
        x : rows
            Anything the class's `predict` accepts: a 2-D numpy array, or a
            sequence of rows of numbers or float buffers.
        missing_child : {"raise", "follow"}, default "raise"
            What a row does at an inner node without a left child when it
            would go left: "raise" stops the call with the class's own
            ValueError ("Expected a left child node!"); "follow" sends it on to
            the right child, the one the node has.

        Returns
        -------
        scipy.sparse.csr_matrix, or (indptr, indices) without scipy
            A matrix of shape (n_rows, node_count) with a 1 where the row
            visits the node; without scipy, row ``r`` visits
            ``indices[indptr[r]:indptr[r + 1]]``, in ascending order, which is
            also the order of the walk.
        """
        leaves = self.apply(x, missing_child)
        np = self._np
        if np is None:
            return self._decision_path_plain(leaves)
        indptr, indices = self._decision_path_numpy(np, leaves)
        try:
            from scipy.sparse import csr_matrix
        except ImportError:
            return indptr, indices
        data = np.ones(len(indices), dtype=np.intp)
        return csr_matrix((data, indices, indptr), shape=(len(leaves), self.node_count))

    def statistics(self, x, y, missing_child="raise"):
        """The rows of `x`, labelled `y`, sent down the tree: per node, how
        many rows of each class reached it.

        On the training rows these are exactly the sets the learner split.

        Parameters
        ----------
        x : rows
            Anything the class's `predict` accepts: a 2-D numpy array, or a
            sequence of rows of numbers or float buffers.
        y : sequence
            One label per row; labels may be of any sortable type.
        missing_child : {"raise", "follow"}, default "raise"
            What a row does at an inner node without a left child when it
            would go left: "raise" stops the call with the class's own
            ValueError ("Expected a left child node!"); "follow" sends it on to
            the right child, the one the node has.

        Returns
        -------
        NodeStatistics
            The classes (ascending), the counts per node and class, and the
            rows per node.
        """
        leaves = self.apply(x, missing_child)
        if len(y) != len(leaves):
            raise ValueError("x has %d rows but y has %d labels: give one label per row"
                             % (len(leaves), len(y)))
        if self._np is not None:
            return self._statistics_numpy(self._np, leaves, y)
        return self._statistics_plain(leaves, y)

    def with_statistics(self, x, y, missing_child="raise"):
        """A view of the same tree carrying the statistics of `x` and `y`.

        Parameters
        ----------
        x : rows
            Anything the class's `predict` accepts: a 2-D numpy array, or a
            sequence of rows of numbers or float buffers.
        y : sequence
            One label per row.
        missing_child : {"raise", "follow"}, default "raise"
            What a row does at an inner node without a left child when it
            would go left: "raise" stops the call with the class's own
            ValueError ("Expected a left child node!"); "follow" sends it on to
            the right child, the one the node has.

        Returns
        -------
        Tree
            A view whose `n_node_samples`, `value` and `classes` are those of
            ``self.statistics(x, y)``; the exporters show them.
        """
        view = copy.copy(self)
        view._statistics = None
        view._attach(self.statistics(x, y, missing_child), check=False)
        return view

    # -- internals ---------------------------------------------------------

    def _parent_array(self):
        if self._parents is None:
            np = self._np
            left = self._arrays["children_left"]
            right = self._arrays["children_right"]
            parents = np.full(self.node_count, -1, dtype=np.int64)
            for children in (left, right):
                has = np.flatnonzero(children >= 0)
                parents[children[has]] = has
            self._parents = parents
        return self._parents

    def _subtree_end_array(self):
        """One past the last node of each node's subtree: the pre-order range of
        a subtree ends with its rightmost descendant, found by pointer jumping
        along right children (log of the depth rounds, no walk per level)."""
        if self._subtree_ends is None:
            np = self._np
            index = np.arange(self.node_count, dtype=np.int64)
            rightmost = np.where(self._arrays["is_leaf"], index, self._arrays["children_right"])
            while True:
                jumped = rightmost[rightmost]
                if np.array_equal(jumped, rightmost):
                    break
                rightmost = jumped
            self._subtree_ends = rightmost + 1
        return self._subtree_ends

    def _decision_path_numpy(self, np, leaves):
        depth = self._arrays["depth"]
        n_rows = len(leaves)
        indptr = np.zeros(n_rows + 1, dtype=np.int64)
        np.cumsum(depth[leaves] + 1, out=indptr[1:])
        indices = np.empty(indptr[-1], dtype=np.int64)
        parents = self._parent_array()
        # Fill each row's path from its end: the leaf, its parent, ... the root.
        # All rows take one step at a time while many are left; the few rows
        # of very deep leaves then finish one by one.
        position = indptr[1:] - 1
        node = leaves
        while len(node) >= 64:
            indices[position] = node
            node = parents[node]
            position = position - 1
            going = node >= 0
            node, position = node[going], position[going]
        parent_list = None
        for end, start in zip(position.tolist(), node.tolist()):
            if parent_list is None:
                parent_list = parents.tolist()
            path = []
            while start >= 0:
                path.append(start)
                start = parent_list[start]
            indices[end - len(path) + 1:end + 1] = path[::-1]
        return indptr, indices

    def _decision_path_plain(self, leaves):
        parents = [-1] * self.node_count
        for children in (self._arrays["children_left"], self._arrays["children_right"]):
            for node, child in enumerate(children):
                if child >= 0:
                    parents[child] = node
        indptr = array(INT64, [0])
        indices = array(INT64)
        for leaf in leaves:
            path = []
            while leaf >= 0:
                path.append(leaf)
                leaf = parents[leaf]
            path.reverse()
            indices.extend(path)
            indptr.append(len(indices))
        return indptr, indices

    def _statistics_numpy(self, np, leaves, y):
        classes, codes = _encode_labels(np, y)
        n, k = self.node_count, len(classes)
        at_leaves = np.bincount(leaves * k + codes, minlength=n * k).reshape(n, k)
        # A subtree is a contiguous range of pre-order: its counts are the
        # difference of two running sums over the nodes.
        running = np.zeros((n + 1, k), dtype=np.int64)
        np.cumsum(at_leaves, axis=0, out=running[1:])
        value = running[self._subtree_end_array()] - running[:-1]
        return NodeStatistics(classes, value, value.sum(axis=1))

    def _statistics_plain(self, leaves, y):
        classes = sorted(set(y))
        code = dict((label, i) for i, label in enumerate(classes))
        value = [[0] * len(classes) for _ in range(self.node_count)]
        for leaf, label in zip(leaves, y):
            value[leaf][code[label]] += 1
        left = self._arrays["children_left"]
        right = self._arrays["children_right"]
        # Children come after their parent in pre-order: add up from the end.
        for node in range(self.node_count - 1, -1, -1):
            for child in (left[node], right[node]):
                if child >= 0:
                    row = value[node]
                    for j, count in enumerate(value[child]):
                        row[j] += count
        return NodeStatistics(classes, value, [sum(row) for row in value])


def _is_estimator(model):
    """Whether `model` is a scikit-learn estimator (KavroTreeClassifier):
    fitted ones give their tree, unfitted ones raise NotFittedError."""
    if not (hasattr(model, "get_params") and hasattr(model, "fit")):
        return False
    if getattr(model, "tree_", None) is None:
        from sklearn.utils.validation import check_is_fitted
        check_is_fitted(model, "tree_")
    if getattr(model, "_estimator_type", None) == "regressor":
        raise TypeError("kavro_tree's tree view and exporters take classification trees; for a "
                        "%s, scikit-learn's sklearn.tree.export_text, export_graphviz and "
                        "plot_tree read its tree_" % type(model).__name__)
    if not hasattr(model.tree_, "core"):
        raise TypeError("expected a kavro_tree.KavroTreeClassifier, a "
                        "kavro_decision_tree.KavroDecisionTree or a kavro_tree.Tree, not %r"
                        % type(model).__name__)
    return True


def _read_only(np, value):
    if value.flags.writeable:
        value = value.view()
        value.flags.writeable = False
    return value


def _encode_labels(np, y):
    """(classes ascending, the index of each label in classes)."""
    y = np.asarray(y)
    if y.ndim != 1:
        raise ValueError("y must hold one label per row (1-D), not an array of shape %r"
                         % (y.shape,))
    if y.dtype.kind in "iu" and y.size:
        low, high = int(y.min()), int(y.max())
        if high - low <= 4 * y.size + 1024:
            # Integers of a small range: a table instead of a sort.
            offset = (y - y.dtype.type(low)).astype(np.intp)
            present = np.bincount(offset, minlength=high - low + 1) > 0
            position = np.cumsum(present) - 1
            classes = (np.flatnonzero(present) + low).astype(y.dtype)
            return classes, position[offset]
    return np.unique(y, return_inverse=True)
