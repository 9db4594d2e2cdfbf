"""KavroExtraTreesClassifier and KavroExtraTreesRegressor: extremely
randomised trees of kavro_tree's native learner, with the parameters,
defaults and messages of scikit-learn 1.2's ExtraTreesClassifier and
ExtraTreesRegressor.

They are the package's forests (_forest.py: the same seeds, threads, warm
starts, out-of-bag scores and fitted attributes) whose trees draw their
thresholds: per node and examined feature, one threshold drawn uniformly
between the node's smallest and largest value of the feature, and the best
of those candidates wins (docs/dev/learner_rules.md, "Drawn thresholds").
As scikit-learn's, they grow every tree on all the rows by default
(bootstrap=False).
"""

from ._compat import require
from ._estimator import KavroTreeClassifier
from ._forest import KavroForestClassifier, KavroForestRegressor
from ._regressor import KavroTreeRegressor

require("sklearn", "KavroExtraTreesClassifier")

from sklearn.ensemble import ExtraTreesClassifier as _SklearnExtraTrees  # noqa: E402
from sklearn.ensemble import ExtraTreesRegressor as _SklearnExtraTreesRegressor  # noqa: E402

__all__ = ["KavroExtraTreesClassifier", "KavroExtraTreesRegressor"]


class KavroExtraTreesClassifier(KavroForestClassifier):
    """An extremely randomised trees classifier of kavro_tree's native
    trees, with the parameters, defaults and messages of scikit-learn 1.2's
    ExtraTreesClassifier.

    Each tree grows as KavroTreeClassifier(splitter="random") grows one: at
    every node, each examined feature (max_features of them, drawn per node)
    proposes one threshold drawn uniformly between the node's smallest and
    largest value of it, and the candidate of the least cost wins. Without
    a bootstrap (the default) every tree sees every row; tree i depends
    only on the seed and i, so the forest is the same bit for bit whatever
    n_jobs is. predict_proba is the mean over the trees of their leaves'
    class shares, summed in tree order; predict its argmax.

    The differences from scikit-learn's are KavroForestClassifier's: float32
    thresholds (strictly below goes left, NaN right, so NaN is accepted),
    n_jobs the native pool's threads, ccp_alpha pruning each tree, verbose
    growing a few trees at a time.

    Attributes
    ----------
    estimators_ : list of KavroTreeClassifier (splitter "random"), the
    fitted trees (exporters accept each); and the attributes of
    KavroForestClassifier.
    """

    _tree_class = KavroTreeClassifier
    _splitter = "random"
    _parameter_constraints = dict(_SklearnExtraTrees._parameter_constraints)
    _parameter_constraints["max_depth"] = KavroTreeClassifier._parameter_constraints["max_depth"]

    def __init__(self, n_estimators=100, *, criterion="gini", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, min_weight_fraction_leaf=0.0,
                 max_features="sqrt", max_leaf_nodes=None, min_impurity_decrease=0.0,
                 bootstrap=False, oob_score=False, n_jobs=None, random_state=None, verbose=0,
                 warm_start=False, class_weight=None, ccp_alpha=0.0, max_samples=None):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.bootstrap = bootstrap
        self.oob_score = oob_score
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose
        self.warm_start = warm_start
        self.class_weight = class_weight
        self.ccp_alpha = ccp_alpha
        self.max_samples = max_samples


class KavroExtraTreesRegressor(KavroForestRegressor):
    """An extremely randomised trees regressor of kavro_tree's native trees,
    with the parameters, defaults and messages of scikit-learn 1.2's
    ExtraTreesRegressor.

    Each tree grows as KavroTreeRegressor(splitter="random") grows one
    (``"squared_error"``, ``"friedman_mse"`` or ``"poisson"``): at every
    node, each examined feature proposes one threshold drawn uniformly
    between the node's smallest and largest value of it, and the candidate
    of the least cost wins. Without a bootstrap (the default) every tree
    sees every row. predict is the mean over the trees of the weighted mean
    target of each row's leaf, summed in tree order in double.
    scikit-learn's ``"absolute_error"`` is refused with a ValueError.

    Attributes
    ----------
    estimators_ : list of KavroTreeRegressor (splitter "random"), the fitted
    trees (exporters accept each); and the attributes of
    KavroForestRegressor.
    """

    _tree_class = KavroTreeRegressor
    _splitter = "random"
    _peer_name = "ExtraTreesRegressor"
    _parameter_constraints = dict(_SklearnExtraTreesRegressor._parameter_constraints)
    _parameter_constraints["max_depth"] = KavroTreeRegressor._parameter_constraints["max_depth"]

    def __init__(self, n_estimators=100, *, criterion="squared_error", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, min_weight_fraction_leaf=0.0,
                 max_features=1.0, max_leaf_nodes=None, min_impurity_decrease=0.0,
                 bootstrap=False, oob_score=False, n_jobs=None, random_state=None, verbose=0,
                 warm_start=False, ccp_alpha=0.0, max_samples=None):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_weight_fraction_leaf = min_weight_fraction_leaf
        self.max_features = max_features
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease
        self.bootstrap = bootstrap
        self.oob_score = oob_score
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.verbose = verbose
        self.warm_start = warm_start
        self.ccp_alpha = ccp_alpha
        self.max_samples = max_samples
