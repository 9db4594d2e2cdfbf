"""KavroTreeClassifier: the class KavroDecisionTree as a scikit-learn classifier.

The estimator grows the very tree that the class grows, from the rank of each
label in `classes_` instead of the label itself, and answers every question
about rows through the class's own `predict`, never by a walk in Python: on
copies of the model's tree whose leaves carry another label (loaded through
the class's own saved state), so that one walk of the class gives the answer.

- labels: the model itself (`missing_child="raise"`), or a copy in which every
  node without a left child has the threshold -inf (`"follow"`): nothing is
  strictly below -inf, NaN included, so every row goes on to the right child,
  the one the node has, and every row that the class labels keeps its label.
- probabilities: a copy whose leaves carry the number of their class mix
  among the distinct mixes of the tree's leaves (there are few: most leaves
  are pure), so that the walk yields small integers, which Python does not
  allocate one by one, and which come out of the list as bytes.
- leaves (`apply`, `decision_path`): the tree view, on a copy whose leaves
  carry their own index.

scikit-learn is imported when this module is, which `kavro_tree` does only when
`KavroTreeClassifier` is first used.
"""

import numbers

from kavro_decision_tree import KavroDecisionTree

from ._compat import require
from ._state import relabelled_state
from ._tree import NodeStatistics, Tree, _encode_labels

np = require("numpy", "KavroTreeClassifier")
require("sklearn", "KavroTreeClassifier")

from sklearn.base import BaseEstimator, ClassifierMixin  # noqa: E402
from sklearn.utils._param_validation import Interval, StrOptions  # noqa: E402
from sklearn.utils.multiclass import check_classification_targets  # noqa: E402
from sklearn.utils.validation import check_is_fitted  # noqa: E402

__all__ = ["KavroTreeClassifier"]

# Row arrays that the class reads straight from their memory.
_FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))

# The class takes max_depth up to 2**64 - 1, and scikit-learn's k is its k + 1.
_LARGEST_MAX_DEPTH = 2 ** 64 - 2


def _relabelled_model(model, leaf_targets, follow):
    """A KavroDecisionTree with `model`'s tree, its leaves (in pre-order)
    labelled `leaf_targets` (None: as they are) and, with `follow`, the
    threshold -inf at every inner node without a left child."""
    relabelled = KavroDecisionTree(0)
    relabelled.__setstate__(relabelled_state(model.__reduce__()[2], leaf_targets, follow, np))
    return relabelled


def _plain_array(X):
    """np.matrix as the ndarray of its values: scikit-learn's checks refuse
    it, and the class would take its rows (1 x n matrices) one value at a time
    and fail."""
    return np.asarray(X) if isinstance(X, np.matrix) else X


def _int_array(values, n_values):
    """The list of ints in range(n_values) that the class's predict returns, as
    an array: through a bytearray when n_values <= 256 (ten times faster than
    numpy's conversion of a list), else as intp."""
    if n_values <= 256:
        return np.frombuffer(bytearray(values), dtype=np.uint8)
    return np.fromiter(values, dtype=np.intp, count=len(values))


def _training_counts_problem(tree, classes, n_classes):
    """What makes the counts that `tree` carries no training rows' counts of
    an estimator of `classes` (None when nothing does), beyond what Tree checks
    of any rows' counts: one column per class, labelled by rank; every node
    reached by a training row (a split puts at least one row on each side it
    has); and every leaf's label the one its rows give by the leaf rule."""
    if len(classes) != n_classes or not np.array_equal(np.asarray(tree.classes),
                                                       np.arange(n_classes)):
        return ("the counts are of classes %r, the estimator has %d classes"
                % (list(tree.classes), len(classes)))
    value = np.asarray(tree.value, dtype=np.int64)
    empty = np.flatnonzero(value.sum(axis=1) == 0)
    if empty.size:
        return "no training row reached node %d" % empty[0]
    leaves = np.flatnonzero(tree.is_leaf)
    counts = value[leaves]
    label = tree.label[leaves]
    if np.any((label < 0) | (label >= n_classes)):
        return "a leaf's label is no rank of the %d classes" % n_classes
    most = counts.max(axis=1)
    # The smallest of the most frequent labels, or, when no label occurs
    # twice, the first row's: one of the labels present.
    wrong = np.where(most >= 2, label != np.argmax(counts, axis=1),
                     counts[np.arange(len(leaves)), label] != 1)
    if np.any(wrong):
        at = int(np.flatnonzero(wrong)[0])
        return ("leaf %d is labelled %r, which its training rows' counts %r do not give"
                % (leaves[at], classes[label[at]], counts[at].tolist()))
    return None


class KavroTreeClassifier(ClassifierMixin, BaseEstimator):
    """A decision tree classifier (Gini impurity, exhaustive split search) grown
    by kavro_decision_tree.KavroDecisionTree, for scikit-learn's tools.

    Parameters
    ----------
    max_depth : int >= 0 or None, default None
        How many levels of nodes may lie below the root, as scikit-learn's
        trees count them: None is no limit, 0 a tree that is a single leaf,
        and `k` the class's `KavroDecisionTree(k + 1)` (the class counts the
        root as level 1). A node is also a leaf when it holds fewer than 3
        training rows.
    missing_child : {"follow", "raise"}, default "follow"
        What a row does at an inner node whose split sent no training row
        left when the row would go left (a value strictly below every value
        seen there). "follow": it goes on to the right child, the one the node
        has, so every row gets a label and a leaf; every row that the class
        itself labels gets the class's label. "raise": the class's own
        ValueError ("Expected a left child node!"), for the whole call.

    Attributes
    ----------
    classes_ : ndarray of the labels seen in fit, ascending.
    n_classes_ : int
    n_features_in_ : int
    feature_names_in_ : ndarray of str, when X was given with string column
        names (a pandas DataFrame).
    model_ : kavro_decision_tree.KavroDecisionTree, the trained model; its
        labels are ranks in `classes_` (0 for `classes_[0]`, ...).
    tree_ : kavro_tree.Tree, the tree view of `model_`, carrying the
        statistics of the training rows: `value[i, j]` training rows of
        `classes_[j]` reached node `i`, and `n_node_samples`.
    feature_importances_ : ndarray of float64, the Gini importances.

    Notes
    -----
    Features are single precision: float32 values are used as they are,
    float64 and other numbers are rounded to the nearest float32 as the class
    rounds them (beyond float32's range, to an infinity). NaN and infinities
    are accepted: a value strictly below a node's threshold goes left,
    everything else, NaN included, goes right.

    A leaf's label is the smallest (in the order of `classes_`) of the most
    frequent labels of its training rows, or its first training row's label
    when no label occurs twice there. `predict` gives that label;
    `predict_proba` gives the share of each class among the leaf's training
    rows. So where a leaf has two or more rows of distinct labels and no label
    repeats (a node of 2 rows, or of k rows at the depth limit), `predict` may
    differ from `argmax(predict_proba)`.
    """

    _parameter_constraints = {
        "max_depth": [Interval(numbers.Integral, 0, _LARGEST_MAX_DEPTH, closed="both"), None],
        "missing_child": [StrOptions({"follow", "raise"})],
    }

    def __init__(self, max_depth=None, missing_child="follow"):
        self.max_depth = max_depth
        self.missing_child = missing_child

    # -- fitting -----------------------------------------------------------

    def fit(self, X, y):
        """Grows the tree on `X` (n_samples x n_features) and the labels `y`.
        Returns self."""
        self._validate_params()
        X, y = self._validate_data(_plain_array(X), y, dtype=(np.float64, np.float32),
                                   force_all_finite=False, ensure_min_samples=1)
        check_classification_targets(y)
        classes, ranks = _encode_labels(np, y)
        ranks = ranks.astype(np.int32)

        model = KavroDecisionTree(0 if self.max_depth is None else int(self.max_depth) + 1)
        model.fit(X, ranks)

        self.classes_ = classes
        self.n_classes_ = len(classes)
        self.model_ = model
        # Training rows never need a missing child; "follow" only spares the check.
        self.tree_ = Tree(model).with_statistics(X, ranks, missing_child="follow")
        self._prepare_predictions()
        return self

    def _prepare_predictions(self):
        """The cache `_routes` of the models that answer predictions, derived
        from `model_` and `tree_` and never pickled. Relabelled copies are made
        on first use, which keeps their cost (a save and a load of the tree)
        out of fit and away from kinds of answers never asked for."""
        self._routes = {("label", "raise"): self.model_}
        # Labels 0, 1, ..., n_classes_ - 1 are their own ranks.
        self._labels_are_ranks = bool(
            self.classes_.dtype.kind in "iu"
            and np.array_equal(self.classes_, np.arange(self.n_classes_)))
        tree = self.tree_
        if not np.any(~tree.is_leaf & (tree.children_left < 0)):
            # No node lacks a left child: following changes nothing.
            self._routes[("label", "follow")] = self.model_

    def _route(self, kind, mode):
        """The model whose predict answers `kind` ("label": ranks in classes_;
        "mix": rows of _class_mixes()) for missing_child `mode`."""
        model = self._routes.get((kind, mode))
        if model is None:
            targets = None if kind == "label" else self._class_mixes()[1]
            model = _relabelled_model(self.model_, targets, mode == "follow")
            self._routes[(kind, mode)] = model
        return model

    def _class_mixes(self):
        """(the distinct class shares of the leaves, one row each; the row of
        each leaf, in pre-order) from the training rows' counts."""
        mixes = self._routes.get("mixes")
        if mixes is None:
            tree = self.tree_
            value = np.asarray(tree.value, dtype=np.float64)[tree.is_leaf]
            shares = value / value.sum(axis=1)[:, np.newaxis]
            # Most leaves are pure: only the mixed ones need sorting out.
            pure = shares.max(axis=1) == 1.0
            mixed_shares, mixed_row = np.unique(shares[~pure], axis=0, return_inverse=True)
            n_classes = shares.shape[1]
            table = np.concatenate([np.eye(n_classes), mixed_shares])
            row = np.empty(len(shares), dtype=np.int32)
            row[pure] = np.argmax(shares[pure], axis=1)
            row[~pure] = n_classes + mixed_row
            mixes = self._routes["mixes"] = (table, row)
        return mixes

    def _more_tags(self):
        return {"allow_nan": True}

    # -- predictions -------------------------------------------------------

    def _check_rows(self, X):
        check_is_fitted(self)
        if (type(X) is np.ndarray and X.ndim == 2 and X.dtype in _FLOAT_DTYPES
                and X.shape[0] > 0 and X.shape[1] == self.n_features_in_
                and not hasattr(self, "feature_names_in_")):
            # What scikit-learn's checks would hand back unchanged, without
            # their fixed cost of a fraction of a millisecond.
            return X
        return self._validate_data(_plain_array(X), reset=False, dtype=(np.float64, np.float32),
                                   force_all_finite=False)

    def _mode(self):
        if self.missing_child not in ("follow", "raise"):
            raise ValueError("missing_child must be 'follow' or 'raise', not %r"
                             % (self.missing_child,))
        return self.missing_child

    def predict(self, X):
        """The label of the leaf each row reaches: an array of `classes_`' dtype."""
        X = self._check_rows(X)
        ranks = self._route("label", self._mode()).predict(X)
        ranks = _int_array(ranks, self.n_classes_)
        if self._labels_are_ranks:
            return ranks.astype(self.classes_.dtype)
        # Indexing, not take: numpy's take is slow with uint8 indices.
        return self.classes_[ranks]

    def apply(self, X):
        """The index of the leaf each row reaches (int64; nodes numbered as in
        `tree_`)."""
        X = self._check_rows(X)
        return self.tree_.apply(X, missing_child=self._mode())

    def decision_path(self, X):
        """The nodes each row visits: a CSR matrix of shape (n_samples,
        node_count), 1 where the row visits the node."""
        X = self._check_rows(X)
        return self.tree_.decision_path(X, missing_child=self._mode())

    def predict_proba(self, X):
        """The share of each class (columns in the order of `classes_`) among
        the training rows of the leaf each row reaches. Rows sum to 1."""
        X = self._check_rows(X)
        mixes = self._route("mix", self._mode()).predict(X)
        table = self._class_mixes()[0]
        return table.take(_int_array(mixes, len(table)), axis=0)

    def predict_log_proba(self, X):
        """The logarithm of `predict_proba` (-inf for a class absent from the leaf)."""
        proba = self.predict_proba(X)
        with np.errstate(divide="ignore"):
            return np.log(proba)

    # -- the fitted tree ---------------------------------------------------

    def get_depth(self):
        """The depth of the tree: edges from the root to the deepest leaf."""
        check_is_fitted(self)
        return self.tree_.max_depth

    def get_n_leaves(self):
        """The number of leaves."""
        check_is_fitted(self)
        return self.tree_.n_leaves

    @property
    def feature_importances_(self):
        """The Gini importance of each feature: the decrease of Gini impurity
        that its splits bring, weighted by the training rows, summed and
        normalised to sum 1 (all zero for a tree that is a single leaf).

        For a split of node t (N_t training rows, impurity G_t) into l and r,
        the decrease is N_t G_t - N_l G_l - N_r G_r, divided by the rows at the
        root; G = 1 - sum_k p_k**2 from the training counts, in double
        precision. A split that sent nothing left brings nothing."""
        check_is_fitted(self)
        tree = self.tree_
        value = np.asarray(tree.value, dtype=np.float64)
        n = value.sum(axis=1)
        share = np.divide(value, n[:, np.newaxis], out=np.zeros_like(value),
                          where=n[:, np.newaxis] > 0)
        weighted_impurity = n * (1.0 - np.square(share).sum(axis=1))
        split = np.flatnonzero(~tree.is_leaf & (tree.children_left >= 0))
        decrease = (weighted_impurity[split]
                    - weighted_impurity[tree.children_left[split]]
                    - weighted_impurity[tree.children_right[split]])
        importances = np.bincount(tree.feature[split], weights=decrease,
                                  minlength=self.n_features_in_).astype(np.float64)
        importances /= n[0]
        total = importances.sum()
        if total > 0.0:
            importances /= total
        return importances

    # -- pickling ----------------------------------------------------------

    def __getstate__(self):
        # model_ pickles through the class's own state; the tree view is read
        # back from it, and only the statistics of the training rows, which
        # cannot be recomputed, travel beside it.
        # A copy: Python 3.11's object.__getstate__ hands out __dict__ itself.
        state = dict(super(KavroTreeClassifier, self).__getstate__())
        state.pop("_routes", None)
        state.pop("_labels_are_ranks", None)
        tree = state.pop("tree_", None)
        if tree is not None:
            state["_tree_statistics"] = (tree.classes, tree.value, tree.n_node_samples)
        return state

    def __setstate__(self, state):
        state = dict(state)
        statistics = state.pop("_tree_statistics", None)
        if (statistics is None) != ("model_" not in state):
            raise ValueError("a pickled KavroTreeClassifier carries its model and its training "
                             "rows' counts together, or neither")
        super(KavroTreeClassifier, self).__setstate__(state)
        if statistics is not None:
            # Tree checks that the counts are those of rows sent down the tree.
            tree = Tree(self.model_, statistics=NodeStatistics(*statistics))
            problem = _training_counts_problem(tree, self.classes_, self.n_classes_)
            if problem is not None:
                raise ValueError("the training rows' counts in this pickle do not fit its tree: "
                                 + problem)
            self.tree_ = tree
            self._prepare_predictions()
