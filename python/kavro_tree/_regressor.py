"""KavroTreeRegressor: the native learner as a scikit-learn regressor, with
the parameters of scikit-learn 1.2's DecisionTreeRegressor.

Growth, walks and pruning are the classifier's (`_estimator._KavroTreeBase`);
the targets are checked as the regression forest checks them (`_params`);
this module gives the fitted tree a regressor's shape: each node's value is
the weighted mean of its training targets.
"""

from ._estimator import _KavroTreeBase
from ._fitted_tree import FittedTree
from . import _params

from sklearn.base import RegressorMixin  # noqa: E402

__all__ = ["KavroTreeRegressor"]


class KavroTreeRegressor(RegressorMixin, _KavroTreeBase):
    """A decision tree regressor grown by kavro_tree's native learner, with
    the parameters of scikit-learn 1.2's DecisionTreeRegressor.

    Parameters
    ----------
    criterion : {"squared_error", "friedman_mse", "poisson"}, default "squared_error"
        The impurity of a node is the weighted variance of its targets (mean
        squared error). "squared_error" ranks splits by the weighted variance
        of their two groups, "friedman_mse" by Friedman's improvement
        (W_L W_R / W) (mean_L - mean_R)^2. "poisson": half the Poisson
        deviance of the node's mean (targets non-negative, their sum
        positive; a split needs a positive target sum on each side). All in
        double precision, logarithms by the project's portable log2.
        scikit-learn's "absolute_error" is refused with a ValueError: it is
        not grown here.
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
        left are then candidates too.
    min_weight_fraction_leaf : float in [0, 0.5], default 0
        Each side of a split keeps at least this share of the total weight.
    max_features : int, float, "sqrt", "log2" or None, default None
        Features examined per node, counted as scikit-learn counts them; the
        node draws them in an order of its own from the seed.
    random_state : int, RandomState or None, default None
        The seed of those draws (an int is the seed itself).
    max_leaf_nodes : int >= 2 or None, default None
        Grow best first (the split that lowers the weighted impurity most
        first) up to this many leaves.
    min_impurity_decrease : float >= 0, default 0
        A node is a leaf unless its best split lowers the weighted impurity
        (W_t / W) * (impurity - cost) by at least this much (for
        "friedman_mse" too, its cost being the impurity less the
        improvement / W_t^2).
    ccp_alpha : float >= 0, default 0
        After growth, minimal cost-complexity pruning at this alpha.
    missing_child : {"follow", "raise"}, default "follow"
        What a row does at an inner node whose split sent no training row left
        (min_samples_leaf=0 only) when it would go left: go on to the right
        child, or raise ValueError("Expected a left child node!").

    Attributes
    ----------
    n_features_in_, feature_names_in_, n_outputs_ (1), max_features_,
    tree_ (FittedTree: scikit-learn's Tree attributes; value is
    (node_count, 1, 1), each node's weighted mean target),
    feature_importances_.

    Notes
    -----
    y is one target per row (a column vector is taken as one, with
    scikit-learn's DataConversionWarning); several outputs are refused.
    Features are single precision, as the classifier's. The sums of a node
    are taken in a fixed order (docs/dev/learner_rules.md), so the tree never
    depends on the number of threads; costs are compared exactly, and among
    equal costs the split proposed by the earliest training row wins, then
    the lowest feature.
    """

    _parameter_constraints = _params.tree_constraints(
        _params.REGRESSION_GROWN + _params.REGRESSION_NOT_GROWN)

    def __init__(self, *, criterion="squared_error", splitter="best", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, min_weight_fraction_leaf=0.0,
                 max_features=None, random_state=None, max_leaf_nodes=None,
                 min_impurity_decrease=0.0, ccp_alpha=0.0, missing_child="follow"):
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
        self.ccp_alpha = ccp_alpha
        self.missing_child = missing_child

    # -- fitting -----------------------------------------------------------

    def fit(self, X, y, sample_weight=None, check_input=True):
        """Grows the tree on X (n_samples x n_features), the real targets y
        and, optionally, a non-negative weight per row. Returns self."""
        self._validate_params()
        _params.refuse_ungrown_criterion(self.criterion, "KavroTreeRegressor",
                                         "DecisionTreeRegressor")
        X, y = self._checked_data(X, y, check_input, multi_output=True, y_numeric=True)
        y = _params.one_column(y, stacklevel=2, shape_text="(n_samples, )")
        targets = _params.regression_targets(y, self.criterion, "KavroTreeRegressor")
        weights = _params.sample_weights(sample_weight, X)
        core = self._grow(X, targets, 1, weights)
        self.n_outputs_ = 1
        self.tree_ = FittedTree(core, 1)
        return self

    # -- predictions -------------------------------------------------------

    def predict(self, X, check_input=True):
        """The weighted mean training target of the leaf each row reaches."""
        leaves = self.apply(X)
        return self.tree_.mean.take(leaves)
