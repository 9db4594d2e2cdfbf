"""FittedTree: a tree grown by the native learner, with the attributes of
scikit-learn's `sklearn.tree._tree.Tree`, so that scikit-learn's own
`export_text`, `export_graphviz` and `plot_tree` read it as they read one of
theirs.

Every column is a numpy view of the native tree's own buffer (no copy), but
`threshold`, which scikit-learn holds in double precision: it is the float32
threshold widened exactly, and `value`, shaped (node_count, 1, n_classes) as
scikit-learn shapes it (a view too when the native tree has one column per
class).

Needs numpy (Python 3, with the estimator).
"""

import numpy as np

__all__ = ["FittedTree", "TREE_LEAF", "TREE_UNDEFINED"]

# The native criteria of regression trees.
_REGRESSION_CRITERIA = ("squared_error", "friedman_mse", "poisson")

# scikit-learn's markers: no child, and no feature/threshold at a leaf.
TREE_LEAF = -1
TREE_UNDEFINED = -2


def _column(buffer, dtype):
    column = np.asarray(buffer)
    if column.dtype != dtype:
        column = column.astype(dtype)
    return column


class FittedTree(object):
    """The fitted tree of a KavroTreeClassifier, as scikit-learn's `Tree`.

    Attributes (scikit-learn's, with their shapes and dtypes)
    ----------------------------------------------------------
    node_count, capacity : int, the number of nodes (nodes are in pre-order:
        a node, its left subtree, its right subtree; the root is 0).
    max_depth : int, the deepest node's distance from the root (edges).
    n_outputs : 1.  n_classes : intp array [n_classes].  max_n_classes : int.
    n_features : int.
    children_left, children_right : int64, a child's index or -1
        (TREE_LEAF). A leaf has neither. An inner node with a right child
        only (children_left -1, feature >= 0) is a split that sent no training
        row left: it grows only with min_samples_leaf=0 (the class's rules).
        scikit-learn's tools take it for a leaf; here a row that would go
        left goes on to the right child (missing_child="follow") or raises
        ("raise").
    feature : int64, the feature each inner node tests; -2 (TREE_UNDEFINED)
        at leaves.
    threshold : float64, the float32 threshold widened exactly; -2 at
        leaves. A value strictly below it goes left (scikit-learn: at most),
        everything else, NaN included, goes right. Thresholds are training
        values, not midpoints between them.
    impurity : float64, each node's impurity (Gini or entropy in bits) from
        its training weights; a regression tree's: the weighted variance of
        its training targets.
    n_node_samples : int64, training rows at each node.
    weighted_n_node_samples : float64, their total weight.
    value : float64 (node_count, 1, n_classes), the training weight of each
        class at each node (the counts without weights); a regression tree's
        (node_count, 1, 1): each node's weighted mean target.

    Ours: `depth` (int64, edges from the root; `core.depth` holds the level
    growth gave each node, less one, which puts a lone right child at the
    depth limit), `split_cost` (float32, the cost of
    the chosen split), `label` (int32, each leaf's class index by the tree's
    leaf rule), `n_leaves`, `proba` (float64 (node_count, n_classes): each
    node's class shares, value / weighted_n_node_samples, 0 where that is 0),
    `predicted` (argmax of proba, ties to the first class; a regression
    tree has neither, but `mean`, value's (node_count,) view), `core` (the
    native tree), `apply`, `decision_path`, `predict`, `predict_proba` and
    `compute_feature_importances`.
    """

    n_outputs = 1

    def __init__(self, core, n_classes):
        self._setup(core, int(n_classes))

    def _setup(self, core, n_classes):
        self.core = core
        self.node_count = self.capacity = int(core.node_count)
        self.n_features = int(core.n_features)
        self.n_classes = np.array([n_classes], dtype=np.intp)
        self.max_n_classes = n_classes
        self.children_left = _column(core.children_left, np.int64)
        self.children_right = _column(core.children_right, np.int64)
        self.feature = _column(core.feature, np.int64)
        with np.errstate(invalid="ignore"):  # a signalling NaN widens quietly
            self.threshold = np.asarray(core.threshold).astype(np.float64)
        self.impurity = _column(core.impurity, np.float64)
        self.n_node_samples = _column(core.n_node_samples, np.int64)
        self.weighted_n_node_samples = _column(core.weighted_n_node_samples, np.float64)
        depth = _column(core.depth, np.int64)
        # A lone right child (the leaf after a split that sent nothing left)
        # is made at the depth limit's level; its distance from the root is its
        # parent's plus one. It is always a leaf, so nothing below it moves.
        lone = np.flatnonzero((self.children_left < 0) & (self.children_right >= 0))
        if lone.size:
            depth = depth.copy()
            depth[self.children_right[lone]] = depth[lone] + 1
        self.depth = depth
        self.max_depth = int(depth.max())
        self.split_cost = _column(core.split_cost, np.float32)
        self.label = _column(core.label, np.int32)
        # Every class occurs in training, so the native tree has a column for
        # each, in the order of classes_.
        value = _column(core.value, np.float64).reshape(self.node_count, n_classes)
        self.value = value.reshape(self.node_count, 1, n_classes)
        self._value_2d = value
        self.n_leaves = int(np.count_nonzero((self.children_left < 0)
                                             & (self.children_right < 0)))
        # A regression tree's value is each node's weighted mean target.
        self.regression = core.params.get("criterion") in _REGRESSION_CRITERIA
        if self.regression:
            self.mean = value[:, 0]
            return
        # Each node's class shares and the class predict gives there: a node
        # of no weight has no shares (all zero, as scikit-learn's) and
        # predicts the first class.
        weight = self.weighted_n_node_samples[:, np.newaxis]
        self.proba = np.divide(value, weight, out=np.zeros_like(value), where=weight > 0)
        self.predicted = np.argmax(self.proba, axis=1)

    def __reduce__(self):
        # The native tree pickles itself; the views are made again from it.
        return (FittedTree, (self.core, self.max_n_classes))

    # -- rows ----------------------------------------------------------------

    def apply(self, X, follow=True):
        """The leaf each row of X reaches (int64)."""
        return np.asarray(self.core.apply(X, follow=follow))

    def decision_path(self, X, follow=True):
        """The nodes each row visits: a CSR matrix (n_rows, node_count)."""
        from scipy.sparse import csr_matrix
        indptr, indices = self.core.decision_path(X, follow=follow)
        indptr = np.asarray(indptr)
        indices = np.asarray(indices)
        data = np.ones(len(indices), dtype=np.intp)
        return csr_matrix((data, indices, indptr), shape=(len(indptr) - 1, self.node_count))

    def predict_proba(self, X, follow=True):
        """proba's row of the leaf of each row of X: (n_rows, n_classes),
        gathered as the rows are walked (no array of leaves in between)."""
        return np.asarray(self.core.gather_leaf_rows(X, self.proba, follow=follow))

    def predict(self, X, follow=True):
        """The training weight of each class at the leaf of each row, as
        scikit-learn's Tree.predict gives it: (n_rows, n_classes)."""
        return self._value_2d.take(self.apply(X, follow), axis=0)

    # -- what the splits bring -------------------------------------------------

    def compute_feature_importances(self, normalize=True):
        """scikit-learn's importances: per feature, the sum over its splits of
        W_t * impurity_t - W_left * impurity_left - W_right * impurity_right,
        divided by the root's weight, then (normalize) by the total when it is
        positive. A split that sent nothing left brings nothing."""
        importances = np.zeros(self.n_features, dtype=np.float64)
        split = np.flatnonzero(self.children_left != TREE_LEAF)
        if split.size:
            weighted = self.weighted_n_node_samples * self.impurity
            left = self.children_left[split]
            right = self.children_right[split]
            decrease = weighted[split] - weighted[left] - weighted[right]
            # bincount sums in node order, as scikit-learn's loop does.
            importances += np.bincount(self.feature[split], weights=decrease,
                                       minlength=self.n_features)[:self.n_features]
        root = self.weighted_n_node_samples[0] if self.node_count else 0.0
        if root > 0.0:
            importances /= root
        if normalize:
            total = np.sum(importances)
            if total > 0.0:
                importances /= total
        return importances

    def __repr__(self):
        return ("<kavro_tree FittedTree: %d nodes, %d leaves, max_depth %d>"
                % (self.node_count, self.n_leaves, self.max_depth))
