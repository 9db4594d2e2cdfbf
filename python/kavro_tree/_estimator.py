"""KavroTreeClassifier: the native learner as a scikit-learn classifier, with
the parameters of scikit-learn 1.2's DecisionTreeClassifier.

Growth, prediction walks and pruning happen in the native module
`kavro_tree._core`; this module has its parameters checked and translated,
and its labels encoded, by `_params` (as every estimator of the package
does), and gives the fitted tree scikit-learn's shape
(`_fitted_tree.FittedTree`). `_KavroTreeBase` holds what KavroTreeClassifier
shares with KavroTreeRegressor (`_regressor.py`).

scikit-learn is imported when this module is, which `kavro_tree` does only when
`KavroTreeClassifier` is first used.
"""

from ._compat import core_module, require
from ._fitted_tree import FittedTree

np = require("numpy", "KavroTreeClassifier")
require("sklearn", "KavroTreeClassifier")
require("scipy", "KavroTreeClassifier")

from . import _params  # noqa: E402
from sklearn.base import BaseEstimator, ClassifierMixin, clone  # noqa: E402
from sklearn.utils import Bunch  # noqa: E402
from sklearn.utils._param_validation import StrOptions  # noqa: E402
from sklearn.utils.multiclass import check_classification_targets  # noqa: E402
from sklearn.utils.validation import check_is_fitted  # noqa: E402

__all__ = ["KavroTreeClassifier"]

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


class _KavroTreeBase(BaseEstimator):
    """What the package's estimators share: the translation of scikit-learn's
    growth parameters into the native grow()'s, the pruning path, the walks
    of rows through the fitted tree and what the fitted tree tells."""

    # -- fitting -----------------------------------------------------------

    def _checked_data(self, X, y, check_input, **y_checks):
        """X as the native grow reads it (float32 or float64 rows, NaN
        allowed) and y, both checked as scikit-learn checks them."""
        if check_input:
            return _params.training_data(self, X, y, **y_checks)
        self._check_feature_names(X, reset=True)
        X = np.asarray(X)
        self._check_n_features(X, reset=True)
        return X, np.asarray(y)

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
        return _params.native_growth(self, n_features, n_samples, total_weight)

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
        return _params.rows(self, X)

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

    _parameter_constraints = _params.tree_constraints(
        ("gini", "entropy", "log_loss"),
        class_weight=[dict, StrOptions({"balanced"}), None])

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
        classes, codes = _params.label_codes(y)

        weights = _params.sample_weights(sample_weight, X)
        if self.class_weight is not None:
            weights = _params.class_weighted(weights, self.class_weight, y)
        core = self._grow(X, codes, len(classes), weights)

        self.classes_ = classes
        self.n_classes_ = len(classes)
        self.n_outputs_ = 1
        self.tree_ = FittedTree(core, len(classes))
        return self

    def _growth_parameters(self, n_features, n_samples, total_weight, unit_weights):
        if unit_weights and all(_params.is_exactly(getattr(self, name), preset)
                                for name, preset in _CLASS_PRESET.items()):
            self.max_features_ = _params.max_features_count(self.max_features, n_features)
            return {"max_depth": _params.depth_levels(self.max_depth), "class_rules": True}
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
