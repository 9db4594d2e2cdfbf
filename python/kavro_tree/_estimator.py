"""KavroTreeClassifier: the native learner as a scikit-learn classifier, with
the parameters of scikit-learn 1.2's DecisionTreeClassifier.

Growth, prediction walks and pruning happen in the native module
`kavro_tree._core`; this module checks and translates the parameters,
encodes the labels, and gives the fitted tree scikit-learn's shape
(`_fitted_tree.FittedTree`). `_KavroTreeBase` holds what KavroTreeClassifier
shares with KavroTreeRegressor (`_regressor.py`).

scikit-learn is imported when this module is, which `kavro_tree` does only when
`KavroTreeClassifier` is first used.
"""

import math
import numbers

from ._compat import core_module, require
from ._fitted_tree import FittedTree
from ._tree import _encode_labels

np = require("numpy", "KavroTreeClassifier")
require("sklearn", "KavroTreeClassifier")
require("scipy", "KavroTreeClassifier")

from sklearn.base import BaseEstimator, ClassifierMixin, clone  # noqa: E402
from sklearn.utils import Bunch, check_random_state  # noqa: E402
from sklearn.utils._param_validation import Interval, StrOptions  # noqa: E402
from sklearn.utils.class_weight import compute_sample_weight  # noqa: E402
from sklearn.utils.multiclass import check_classification_targets  # noqa: E402
from sklearn.utils.validation import _check_sample_weight, check_is_fitted  # noqa: E402

__all__ = ["KavroTreeClassifier"]

# Row arrays that the native module reads straight from their memory.
_FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))

# The native counts are 64-bit: its levels (max_depth + 1) and seed too.
_UINT64_MAX = 2 ** 64 - 1

# The parameters at which the estimator grows the class KavroDecisionTree's
# tree (besides max_depth, random_state, ccp_alpha and missing_child, which do
# not change growth here): the class's rules.
_CLASS_PRESET = {
    "criterion": "gini",
    "splitter": "best",
    "min_samples_split": 3,
    "min_samples_leaf": 0,
    "min_weight_fraction_leaf": 0.0,
    "max_features": None,
    "max_leaf_nodes": None,
    "min_impurity_decrease": 0.0,
    "class_weight": None,
}


class _Interval(Interval):
    """scikit-learn's Interval, for integers of any size too: its own test
    asks numpy whether the value is NaN, which fails with a TypeError for a
    Python int beyond 64 bits instead of saying that it is out of range."""

    def __contains__(self, val):
        if isinstance(val, numbers.Integral):
            val = int(val)  # never NaN, compared exactly
            low_ok = self.left is None or (val >= self.left if self.closed in ("left", "both")
                                           else val > self.left)
            high_ok = self.right is None or (val <= self.right if self.closed in ("right", "both")
                                             else val < self.right)
            return low_ok and high_ok
        return super(_Interval, self).__contains__(val)


def _plain_array(X):
    """np.matrix as the ndarray of its values: scikit-learn's checks refuse it."""
    return np.asarray(X) if isinstance(X, np.matrix) else X


def _is_exactly(value, preset):
    if preset is None or isinstance(preset, str):
        return value is None if preset is None else (isinstance(value, str) and value == preset)
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return False
    # min_samples_split=3.0 is no 3: a float is a fraction of the rows there.
    if isinstance(preset, numbers.Integral) and not isinstance(value, numbers.Integral):
        return False
    return value == preset


class _KavroTreeBase(BaseEstimator):
    """What the package's estimators share: the translation of scikit-learn's
    growth parameters into the native grow()'s, the pruning path, the walks
    of rows through the fitted tree and what the fitted tree tells."""

    # -- fitting -----------------------------------------------------------

    def _checked_data(self, X, y, check_input, **y_checks):
        """X as the native grow reads it (float32 or float64 rows, NaN
        allowed) and y, both checked as scikit-learn checks them."""
        if check_input:
            return self._validate_data(_plain_array(X), y, dtype=(np.float64, np.float32),
                                       force_all_finite=False, ensure_min_samples=1, **y_checks)
        self._check_feature_names(X, reset=True)
        X = np.asarray(X)
        self._check_n_features(X, reset=True)
        return X, np.asarray(y)

    def _checked_weights(self, sample_weight, X):
        if sample_weight is None:
            return None
        return _check_sample_weight(sample_weight, X, dtype=np.float64, only_non_negative=True)

    def _grow(self, X, y, n_labels, weights):
        """The native tree of X, y (label ids or targets) and the weights,
        pruned at ccp_alpha."""
        if weights is not None and np.all(weights == 1.0):
            weights = None  # unit weights: the integer counts, the same tree
        n_samples = X.shape[0]
        total_weight = n_samples if weights is None else float(np.sum(weights))
        growth = self._growth_parameters(X.shape[1], n_samples, total_weight,
                                         unit_weights=weights is None)
        core = core_module().grow(X, y, n_labels, sample_weight=weights, **growth)
        if self.ccp_alpha > 0.0:
            core = core.pruned(float(self.ccp_alpha))
        return core

    def _growth_parameters(self, n_features, n_samples, total_weight, unit_weights):
        """The native grow()'s keywords for these parameters and this data."""
        levels = 0 if self.max_depth is None else int(self.max_depth) + 1
        self.max_features_ = self._max_features_count(n_features)
        if isinstance(self.min_samples_split, numbers.Integral):
            # scikit-learn's constraints let 1 through (as a fraction, 100%);
            # it then means what 2 means.
            min_samples_split = max(2, int(self.min_samples_split))
        else:
            min_samples_split = max(2, int(math.ceil(self.min_samples_split * n_samples)))
        if isinstance(self.min_samples_leaf, numbers.Integral):
            min_samples_leaf = int(self.min_samples_leaf)
        else:
            min_samples_leaf = int(math.ceil(self.min_samples_leaf * n_samples))
        # Beyond n_samples + 1 these mean the same; the native counts are 64-bit.
        min_samples_split = min(min_samples_split, n_samples + 1)
        min_samples_leaf = min(min_samples_leaf, n_samples + 1)
        max_leaf_nodes = 0 if self.max_leaf_nodes is None else min(int(self.max_leaf_nodes),
                                                                   _UINT64_MAX)
        max_features = self.max_features_
        if max_features >= n_features:
            max_features = 0
        return {
            "criterion": self._core_criterion(),
            "max_depth": levels,
            "min_samples_split": min_samples_split,
            "min_samples_leaf": min_samples_leaf,
            "min_weight_leaf": float(self.min_weight_fraction_leaf) * total_weight,
            "min_impurity_decrease": float(self.min_impurity_decrease),
            "max_features": max_features,
            # Drawn features and drawn thresholds both follow the seed.
            "seed": self._seed() if max_features or self.splitter == "random" else 0,
            "max_leaf_nodes": max_leaf_nodes,
            "splitter": self.splitter,
        }

    def _max_features_count(self, n_features):
        """scikit-learn's max_features_ for this many features."""
        if self.max_features is None:
            return n_features
        if isinstance(self.max_features, str):
            if self.max_features == "sqrt":
                return max(1, int(np.sqrt(n_features)))
            return max(1, int(np.log2(n_features)))
        if isinstance(self.max_features, numbers.Integral):
            return int(self.max_features)
        return max(1, int(self.max_features * n_features))

    def _seed(self):
        if isinstance(self.random_state, numbers.Integral):
            return int(self.random_state) & _UINT64_MAX
        generator = check_random_state(self.random_state)
        return int(generator.randint(0, _UINT64_MAX, dtype=np.uint64))

    def cost_complexity_pruning_path(self, X, y, sample_weight=None):
        """The path of minimal cost-complexity pruning of the tree these
        parameters grow on X, y (``ccp_alpha`` aside).

        Parameters
        ----------
        X, y, sample_weight
            As for `fit`.

        Returns
        -------
        sklearn.utils.Bunch
            ``ccp_alphas``: the effective alphas, ascending; ``impurities``:
            the total leaf impurity of the tree pruned at each.
        """
        estimator = clone(self).set_params(ccp_alpha=0.0)
        estimator.fit(X, y, sample_weight=sample_weight)
        alphas, impurities = estimator.tree_.core.pruning_path()
        return Bunch(ccp_alphas=np.array(alphas, dtype=np.float64),
                     impurities=np.array(impurities, dtype=np.float64))

    def _more_tags(self):
        return {"allow_nan": True}

    # -- predictions -------------------------------------------------------

    def _check_rows(self, X):
        check_is_fitted(self)
        if (type(X) is np.ndarray and X.ndim == 2 and X.dtype in _FLOAT_DTYPES
                and X.shape[0] > 0 and X.shape[1] == self.n_features_in_
                and not hasattr(self, "feature_names_in_")):
            # What scikit-learn's checks would hand back unchanged, without
            # their fixed cost.
            return X
        return self._validate_data(_plain_array(X), reset=False, dtype=(np.float64, np.float32),
                                   force_all_finite=False)

    def _follow(self):
        if self.missing_child not in ("follow", "raise"):
            raise ValueError("missing_child must be 'follow' or 'raise', not %r"
                             % (self.missing_child,))
        return self.missing_child == "follow"

    def apply(self, X, check_input=True):
        """The index of the leaf each row reaches.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to send down the tree; NaN and infinities are accepted.
        check_input : bool, default True
            Accepted for scikit-learn's signature; rows are checked either way.

        Returns
        -------
        ndarray of int64, shape (n_samples,)
            Node indices, as in ``tree_``.
        """
        X = self._check_rows(X)
        return self.tree_.apply(X, follow=self._follow())

    def decision_path(self, X, check_input=True):
        """The nodes each row visits, root to leaf.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to send down the tree; NaN and infinities are accepted.
        check_input : bool, default True
            Accepted for scikit-learn's signature; rows are checked either way.

        Returns
        -------
        scipy.sparse.csr_matrix of shape (n_samples, node_count)
            A 1 where the row visits the node.
        """
        X = self._check_rows(X)
        return self.tree_.decision_path(X, follow=self._follow())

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
        """scikit-learn's normalised weighted impurity decrease per feature
        (``tree_.compute_feature_importances()``); all zero for a single leaf."""
        check_is_fitted(self)
        return self.tree_.compute_feature_importances()


class KavroTreeClassifier(ClassifierMixin, _KavroTreeBase):
    """A decision tree classifier grown by kavro_tree's native learner, with
    the parameters of scikit-learn 1.2's DecisionTreeClassifier.

    Parameters
    ----------
    criterion : {"gini", "entropy", "log_loss"}, default "gini"
        The impurity a split lowers: Gini (costs in single precision) or the
        Shannon entropy in bits ("log_loss" is the same; double precision).
    splitter : {"best", "random"}, default "best"
        "best": every split of every examined feature is weighed exactly.
        "random": one threshold per examined feature, drawn uniformly
        between the node's smallest and largest value of it from the seed
        (as extremely randomised trees split), weighed exactly; the best
        of those wins.
    max_depth : int >= 1 or None, default None
        Levels below the root (None: no limit).
    min_samples_split : int >= 2 or float in (0, 1], default 2
        A node of fewer training rows is a leaf; a float is the fraction
        ceil(f * n_samples), at least 2.
    min_samples_leaf : int >= 0 or float in (0, 1), default 1
        Each side of a split keeps at least this many rows (a float: the
        fraction ceil(f * n_samples)). 0 is ours: splits that send nothing
        left are then candidates too, as the class KavroDecisionTree has them.
    min_weight_fraction_leaf : float in [0, 0.5], default 0
        Each side of a split keeps at least this share of the total weight.
    max_features : int, float, "sqrt", "log2" or None, default None
        Features examined per node, counted as scikit-learn counts them; the
        node draws them in an order of its own from the seed.
    random_state : int, RandomState or None, default None
        The seed of those draws: an int is the seed itself, otherwise a seed
        is drawn from check_random_state(random_state). Without max_features
        the tree does not depend on it.
    max_leaf_nodes : int >= 2 or None, default None
        Grow best first (the split that lowers the weighted impurity most
        first) up to this many leaves.
    min_impurity_decrease : float >= 0, default 0
        A node is a leaf unless its best split lowers the weighted impurity
        (W_t / W) * (impurity - cost) by at least this much.
    class_weight : dict, "balanced" or None, default None
        Weights per class, multiplying sample_weight (scikit-learn's
        compute_sample_weight).
    ccp_alpha : float >= 0, default 0
        After growth, minimal cost-complexity pruning at this alpha.
    missing_child : {"follow", "raise"}, default "follow"
        What a row does at an inner node whose split sent no training row left
        (min_samples_leaf=0 only) when it would go left: "follow" goes on to
        the right child, the one the node has; "raise" raises the class's
        ValueError ("Expected a left child node!") for the whole call.

    Attributes
    ----------
    classes_ : ndarray
        The class labels, in ascending order (``numpy.unique`` of y).
    n_classes_ : int
        The number of classes.
    n_features_in_ : int
        The number of features seen by `fit`.
    feature_names_in_ : ndarray of str
        The feature names, when X was a DataFrame with string column names.
    n_outputs_ : int
        Always 1.
    max_features_ : int
        The number of features examined per node.
    tree_ : FittedTree
        The fitted tree, with the attributes of scikit-learn's ``Tree``
        (``children_left``, ``threshold``, ``value``, ...) and ours
        (``depth``, ``split_cost``, ``label``, ``proba``, ``core``).
    feature_importances_ : ndarray
        scikit-learn's normalised weighted impurity decrease per feature.

    Notes
    -----
    Features are single precision: float32 is used as it is, other numbers
    are rounded to the nearest float32 (beyond its range, to an infinity).
    Thresholds are training values: a value strictly below goes left,
    everything else, NaN included, goes right. Costs are compared exactly;
    among equal costs the split proposed by the earliest training row wins,
    then the lowest feature.

    The class's tree: ``KavroTreeClassifier(min_samples_split=3,
    min_samples_leaf=0)`` with every other growth parameter at its default
    (and no sample or class weights) grows exactly the tree of
    ``KavroDecisionTree(max_depth + 1)`` (0 for None): the class's rules,
    which also split pure nodes and label a leaf with the smallest of its
    most frequent labels, or, when no label occurs twice, its first row's.
    `predict` still gives the argmax of the probabilities, which is the
    class's label wherever that label is the leaf's most frequent one.

    Examples
    --------
    >>> from kavro_tree import KavroTreeClassifier
    >>> clf = KavroTreeClassifier(max_depth=2).fit([[0.0], [1.0], [5.0], [6.0]],
    ...                                            ["a", "a", "b", "b"])
    >>> clf.predict([[0.5], [5.5]]).tolist()
    ['a', 'b']
    """

    _parameter_constraints = {
        "criterion": [StrOptions({"gini", "entropy", "log_loss"})],
        "splitter": [StrOptions({"best", "random"})],
        "max_depth": [_Interval(numbers.Integral, 1, _UINT64_MAX - 1, closed="both"), None],
        "min_samples_split": [
            _Interval(numbers.Integral, 2, None, closed="left"),
            _Interval(numbers.Real, 0.0, 1.0, closed="right"),
        ],
        "min_samples_leaf": [
            _Interval(numbers.Integral, 0, None, closed="left"),
            _Interval(numbers.Real, 0.0, 1.0, closed="neither"),
        ],
        "min_weight_fraction_leaf": [_Interval(numbers.Real, 0.0, 0.5, closed="both")],
        "max_features": [
            _Interval(numbers.Integral, 1, None, closed="left"),
            _Interval(numbers.Real, 0.0, 1.0, closed="right"),
            StrOptions({"sqrt", "log2"}),
            None,
        ],
        # scikit-learn's "random_state", with integers of any size checked.
        "random_state": [_Interval(numbers.Integral, 0, 2 ** 32 - 1, closed="both"),
                         np.random.RandomState, None],
        "max_leaf_nodes": [_Interval(numbers.Integral, 2, None, closed="left"), None],
        "min_impurity_decrease": [_Interval(numbers.Real, 0.0, None, closed="left")],
        "class_weight": [dict, StrOptions({"balanced"}), None],
        "ccp_alpha": [_Interval(numbers.Real, 0.0, None, closed="left")],
        "missing_child": [StrOptions({"follow", "raise"})],
    }

    def __init__(self, *, criterion="gini", splitter="best", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, min_weight_fraction_leaf=0.0,
                 max_features=None, random_state=None, max_leaf_nodes=None,
                 min_impurity_decrease=0.0, class_weight=None, ccp_alpha=0.0,
                 missing_child="follow"):
        self.criterion = criterion
        self.splitter = splitter
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.class_weight = class_weight
        self.ccp_alpha = ccp_alpha
        self.missing_child = missing_child

    # -- fitting -----------------------------------------------------------

    def fit(self, X, y, sample_weight=None, check_input=True):
        """Grows the tree.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The training rows: float32 is used as it is, other numbers are
            rounded to the nearest float32; NaN and infinities are accepted.
        y : array-like of shape (n_samples,)
            The labels, of any kind ``numpy.unique`` sorts.
        sample_weight : array-like of shape (n_samples,), optional
            A finite, non-negative weight per row; weights all 1 are no
            weights, and integer weights grow the tree of that many copies.
        check_input : bool, default True
            False skips scikit-learn's checks of X and y.

        Returns
        -------
        self
        """
        self._validate_params()
        X, y = self._checked_data(X, y, check_input)
        check_classification_targets(y)
        classes, codes = _encode_labels(np, y)

        weights = self._checked_weights(sample_weight, X)
        if self.class_weight is not None:
            expanded = compute_sample_weight(self.class_weight, y)
            weights = expanded if weights is None else weights * expanded
        core = self._grow(X, codes.astype(np.int64), len(classes), weights)

        self.classes_ = classes
        self.n_classes_ = len(classes)
        self.n_outputs_ = 1
        self.tree_ = FittedTree(core, len(classes))
        return self

    def _core_criterion(self):
        return "gini" if self.criterion == "gini" else "entropy"

    def _growth_parameters(self, n_features, n_samples, total_weight, unit_weights):
        if unit_weights and all(_is_exactly(getattr(self, name), preset)
                                for name, preset in _CLASS_PRESET.items()):
            self.max_features_ = self._max_features_count(n_features)
            levels = 0 if self.max_depth is None else int(self.max_depth) + 1
            return {"max_depth": levels, "class_rules": True}
        return super(KavroTreeClassifier, self)._growth_parameters(
            n_features, n_samples, total_weight, unit_weights)

    # -- predictions -------------------------------------------------------

    def predict(self, X, check_input=True):
        """The class of each row: ``classes_[argmax(predict_proba(X))]``,
        ties to the first of ``classes_``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to send down the tree; NaN and infinities are accepted.
        check_input : bool, default True
            Accepted for scikit-learn's signature; rows are checked either way.

        Returns
        -------
        ndarray of shape (n_samples,)
            Labels of the kind ``classes_`` holds.
        """
        leaves = self.apply(X)
        return self.classes_.take(self.tree_.predicted.take(leaves))

    def predict_proba(self, X, check_input=True):
        """The share of each class in the training weight of the leaf each row
        reaches; all zero at a leaf of no weight.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to send down the tree; NaN and infinities are accepted.
        check_input : bool, default True
            Accepted for scikit-learn's signature; rows are checked either way.

        Returns
        -------
        ndarray of float64, shape (n_samples, n_classes)
            Columns as ``classes_``.
        """
        X = self._check_rows(X)
        return self.tree_.predict_proba(X, follow=self._follow())

    def predict_log_proba(self, X):
        """The logarithm of `predict_proba` (-inf for a class absent from the
        leaf).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to send down the tree.

        Returns
        -------
        ndarray of float64, shape (n_samples, n_classes)
        """
        proba = self.predict_proba(X)
        with np.errstate(divide="ignore"):
            return np.log(proba)
