"""KavroForestClassifier and KavroForestRegressor: random forests of
kavro_tree's native trees, with the parameters of scikit-learn 1.2's
RandomForestClassifier and RandomForestRegressor.

The native module grows the trees side by side (`_core.grow_forest`) and
predicts with all of them from one compact store (`_core.Forest`); this module
checks and translates the parameters, encodes the labels (or passes the real
targets on) and gives the fitted forest scikit-learn's attributes. What the
two forests share lives in _KavroForestBase.

Seeds. A forest has one 64-bit seed: an int random_state is the seed itself;
otherwise one is drawn from check_random_state(random_state) (a RandomState
advances by one draw, None draws from numpy's global generator). Tree i's
bootstrap and feature draws depend only on (seed, i) (docs/dev/learner_rules.md),
so the same seed gives the same forest bit for bit whatever n_jobs is, and a
warm start keeps the seed of the first fit: the trees it appends are those a
single fit of the larger forest would have grown.

Threads. n_jobs None or 0 uses the process-wide pool (its size from
KAVRO_NUM_THREADS, else the processors this process may use); a positive
n_jobs runs the call on a pool of that many threads of its own; a negative one
counts back from the processors as joblib does (-1: all of them).
"""

import numbers
import os
import sys
import time
import warnings

from ._compat import core_module, require
from ._estimator import KavroTreeClassifier
from ._fitted_tree import FittedTree
from ._regressor import KavroTreeRegressor
from . import _params

np = require("numpy", "KavroForestClassifier")
require("sklearn", "KavroForestClassifier")

from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin  # noqa: E402
from sklearn.ensemble import RandomForestClassifier as _SklearnForest  # noqa: E402
from sklearn.ensemble import RandomForestRegressor as _SklearnForestRegressor  # noqa: E402
from sklearn.metrics import accuracy_score, r2_score  # noqa: E402
from sklearn.utils.multiclass import check_classification_targets  # noqa: E402
from sklearn.utils.validation import check_is_fitted  # noqa: E402

__all__ = ["KavroForestClassifier", "KavroForestRegressor"]

# The parameters a tree of the forest takes, as the tree estimators'.
_TREE_PARAMETERS = ("criterion", "max_depth", "min_samples_split", "min_samples_leaf",
                    "max_features", "max_leaf_nodes", "min_impurity_decrease")


def _n_threads(n_jobs):
    if n_jobs is None or n_jobs == 0:
        return 0
    if n_jobs > 0:
        return int(n_jobs)
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(1, (processors or 1) + 1 + int(n_jobs))


class _KavroForestBase(BaseEstimator):
    """What both forests share: seeds, the bootstrap's size, growth (in
    chunks with verbose), warm starts, the fitted trees as tree estimators,
    the walks and the importances. A forest names its tree estimator
    (_tree_class) and the width of its leaves' value rows (_n_values), reads
    its own targets and scores out of bag in fit, and fills a tree
    estimator's fitted attributes of its own (_fill_tree)."""

    # How the trees split: "best" (random forests) or "random" (drawn thresholds).
    _splitter = "best"

    # -- fitting -----------------------------------------------------------

    def _tree_template(self):
        return self._tree_class(splitter=self._splitter,
                                **dict((name, getattr(self, name)) for name in _TREE_PARAMETERS))

    def _draw_seed(self):
        return _params.seed_of(self.random_state)

    def _n_draw(self, n_samples):
        if not self.bootstrap or self.max_samples is None:
            return 0
        if isinstance(self.max_samples, numbers.Integral):
            if self.max_samples > n_samples:
                raise ValueError("`max_samples` must be <= n_samples=%d but got value %d"
                                 % (n_samples, self.max_samples))
            return int(self.max_samples)
        return max(int(round(n_samples * self.max_samples)), 1)

    def _validated(self, X, y, y_numeric):
        """X and a one-dimensional y, checked as scikit-learn's forests check
        them (a column vector taken as one, with its warning)."""
        X, y = _params.training_data(self, X, y, multi_output=True, y_numeric=y_numeric)
        return X, _params.one_column(y, stacklevel=3)

    def _fit_forest(self, X, targets, n_labels, weights, same_targets, balanced_subsample=False):
        """Grows (or, warm, extends) the forest on the checked X and what the
        native growth takes for y (`targets`: label ids or real targets);
        `same_targets()` tells whether a warm start may go on with them.
        False when a warm start had no tree to add."""
        n_samples, n_features = X.shape
        if not self.bootstrap and self.max_samples is not None:
            raise ValueError("`max_sample` cannot be set if `bootstrap=False`. Either switch to "
                             "`bootstrap=True` or set `max_sample=None`.")
        if self.oob_score and not self.bootstrap:
            raise ValueError("Out of bag estimation only available if bootstrap=True")
        n_draw = self._n_draw(n_samples)

        previous = None
        if self.warm_start and hasattr(self, "_forest"):
            if self._forest.n_features != n_features or not same_targets():
                raise ValueError("a warm start needs the %s and features of the first fit"
                                 % self._warm_targets_name)
            previous = self._forest
            if self.n_estimators < previous.n_trees:
                raise ValueError("n_estimators=%d must be larger or equal to len(estimators_)=%d "
                                 "when warm_start==True" % (self.n_estimators, previous.n_trees))
            if self.n_estimators == previous.n_trees:
                warnings.warn("Warm-start fitting without increasing n_estimators does not fit "
                              "new trees.")
                return False
            seed = self._seed
        else:
            seed = self._draw_seed()

        template = self._tree_template()
        # The tree's own translation of its parameters for this data; the
        # seed and the weight limit are set per tree natively.
        growth = _params.native_growth(template, n_features, n_samples, float(n_samples))
        growth.pop("seed", None)
        growth.pop("min_weight_leaf", None)
        first = 0 if previous is None else previous.n_trees
        options = dict(bootstrap=bool(self.bootstrap), max_samples=n_draw, seed=seed,
                       n_jobs=_n_threads(self.n_jobs),
                       min_weight_fraction_leaf=float(self.min_weight_fraction_leaf),
                       balanced_subsample=balanced_subsample, **growth)
        forest = self._grow(X, targets, n_labels, weights, first, self.n_estimators, options)
        if self.ccp_alpha > 0.0:
            forest = forest.pruned(float(self.ccp_alpha))
        if previous is not None:
            forest = previous.joined(forest)

        self._forest = forest
        self._seed = seed
        self._estimators = None
        self.estimator_ = template
        self.n_outputs_ = 1
        self._max_features = template.max_features_
        return True

    def _grow(self, X, targets, n_labels, weights, first, end, options):
        """Trees first..end-1. With verbose, in chunks of a few trees, with a
        line of progress at most every second: tree i depends only on the
        seed and i, so the chunks make the same forest as one call."""
        grow = core_module().grow_forest
        if not self.verbose:
            return grow(X, targets, n_labels, sample_weight=weights, n_estimators=end - first,
                        first_tree=first, **options)
        chunk = options["n_jobs"] or (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                                      else os.cpu_count() or 1)
        started = last = time.time()
        parts = []
        for begin in range(first, end, chunk):
            stop = min(end, begin + chunk)
            parts.append(grow(X, targets, n_labels, sample_weight=weights, n_estimators=stop - begin,
                              first_tree=begin, **options))
            now = time.time()
            if now - last >= 1.0 or stop == end:
                last = now
                sys.stdout.write("building tree %d of %d, elapsed %.1fs\n"
                                 % (stop, end, now - started))
                sys.stdout.flush()
        return parts[0].joined(*parts[1:])

    def _oob_values(self, X):
        """Per training row, the mean over the trees that missed it of their
        value rows (rows no tree missed: 0, with scikit-learn's warning)."""
        sums, counts = self._forest.oob(X, n_jobs=_n_threads(self.n_jobs))
        sums = np.asarray(sums)
        counts = np.asarray(counts)
        if (counts == 0).any():
            warnings.warn("Some inputs do not have OOB scores. This probably means too few trees "
                          "were used to compute any reliable OOB estimates.", UserWarning)
            counts = np.where(counts == 0, 1, counts)
        return sums / counts[:, np.newaxis]

    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("_estimators", None)  # views of the forest's own trees, made again
        return state

    def _more_tags(self):
        return {"allow_nan": True, "multioutput": False}

    # -- the fitted forest -------------------------------------------------

    @property
    def estimators_(self):
        """The fitted trees, as tree estimators (the forest's own trees with
        their statistics, for the exporters and plot_tree)."""
        check_is_fitted(self, "_forest")
        if getattr(self, "_estimators", None) is None:
            names = getattr(self, "feature_names_in_", None)
            estimators = []
            for i in range(self._forest.n_trees):
                tree = self._tree_template()
                tree.tree_ = FittedTree(self._forest.tree(i), self._n_values())
                self._fill_tree(tree)
                tree.n_outputs_ = 1
                tree.n_features_in_ = self.n_features_in_
                tree.max_features_ = self._max_features
                if names is not None:
                    tree.feature_names_in_ = names
                estimators.append(tree)
            self._estimators = estimators
        return self._estimators

    def _fill_tree(self, tree):
        pass

    def __len__(self):
        return len(self.estimators_)

    def __getitem__(self, index):
        return self.estimators_[index]

    def __iter__(self):
        return iter(self.estimators_)

    def _check_rows(self, X):
        check_is_fitted(self, "_forest")
        return _params.rows(self, X)

    def _leaf_values(self, X):
        """The mean over the trees of each row's leaf value rows."""
        X = self._check_rows(X)
        return np.asarray(self._forest.predict_proba(X, n_jobs=_n_threads(self.n_jobs)))

    def apply(self, X):
        """The leaf each row reaches in each tree: int64 (n_samples, n_estimators)."""
        X = self._check_rows(X)
        return np.asarray(self._forest.apply(X, n_jobs=_n_threads(self.n_jobs)))

    def decision_path(self, X):
        """(indicator, n_nodes_ptr): a CSR matrix (n_samples, total nodes) of
        the nodes each row visits, trees side by side, and where each tree's
        columns begin."""
        from scipy.sparse import csr_matrix
        X = self._check_rows(X)
        indptr, indices, n_nodes_ptr = self._forest.decision_path(X, n_jobs=_n_threads(self.n_jobs))
        indptr = np.asarray(indptr)
        indices = np.asarray(indices)
        n_nodes_ptr = np.asarray(n_nodes_ptr)
        data = np.ones(len(indices), dtype=np.int64)
        indicator = csr_matrix((data, indices, indptr), shape=(X.shape[0], int(n_nodes_ptr[-1])))
        return indicator, n_nodes_ptr

    @property
    def feature_importances_(self):
        """The mean over the trees of their normalised importances (trees that
        are a single leaf left out, as scikit-learn does)."""
        check_is_fitted(self, "_forest")
        all_importances = [tree.feature_importances_ for tree in self.estimators_
                           if tree.tree_.node_count > 1]
        if not all_importances:
            return np.zeros(self.n_features_in_, dtype=np.float64)
        importances = np.mean(all_importances, axis=0, dtype=np.float64)
        return importances / np.sum(importances)


class KavroForestClassifier(ClassifierMixin, _KavroForestBase):
    """A random forest classifier of kavro_tree's native trees, with the
    parameters, defaults and messages of scikit-learn 1.2's
    RandomForestClassifier.

    Each tree grows as KavroTreeClassifier grows one (its criterion, depth,
    sample and leaf limits, max_features drawn per node) on its bootstrap: the
    rows drawn at least once, each weighing the times it was drawn (times its
    sample and class weights). predict_proba is the mean over the trees of
    their leaves' class shares, summed in tree order; predict its argmax, ties
    to the first class.

    Differences from scikit-learn's: thresholds are training values in
    float32 (strictly below goes left, NaN right), so NaN is accepted;
    n_jobs sets the threads of the native pool (see the module's notes);
    ccp_alpha prunes each tree after growth; verbose grows the trees a few
    at a time (as many as the pool has threads) and prints the trees built
    and the time taken at most once a second, and once at the end: the same
    forest as without it.

    Attributes
    ----------
    estimators_ : list of KavroTreeClassifier, the fitted trees (exporters
    accept each); classes_, n_classes_, n_features_in_, feature_names_in_,
    n_outputs_ (1), feature_importances_, oob_score_ and
    oob_decision_function_ (with oob_score), estimator_ (the tree template).
    """

    _tree_class = KavroTreeClassifier
    _warm_targets_name = "classes"
    _parameter_constraints = dict(_SklearnForest._parameter_constraints)
    # The native depth is 64-bit: the tree's bound, which checks ints of any size.
    _parameter_constraints["max_depth"] = KavroTreeClassifier._parameter_constraints["max_depth"]

    def __init__(self, n_estimators=100, *, criterion="gini", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, min_weight_fraction_leaf=0.0,
                 max_features="sqrt", max_leaf_nodes=None, min_impurity_decrease=0.0,
                 bootstrap=True, oob_score=False, n_jobs=None, random_state=None, verbose=0,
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

    def fit(self, X, y, sample_weight=None):
        """Grows the forest on X (n_samples x n_features), the labels y and,
        optionally, a non-negative weight per row. Returns self."""
        self._validate_params()
        X, y = self._validated(X, y, y_numeric=False)
        if y.ndim != 1:
            raise ValueError("%s takes one output: y must be 1-D, not of shape %r"
                             % (type(self).__name__, y.shape))
        check_classification_targets(y)
        classes, codes = _params.label_codes(y)

        weights = _params.sample_weights(sample_weight, X)
        balanced_subsample = self.class_weight == "balanced_subsample" and self.bootstrap
        if self.class_weight is not None and not balanced_subsample:
            scheme = "balanced" if self.class_weight == "balanced_subsample" else self.class_weight
            weights = _params.class_weighted(weights, scheme, y)

        def same_classes():
            return len(self.classes_) == len(classes) and np.array_equal(self.classes_, classes)
        if not self._fit_forest(X, codes, len(classes), weights, same_classes, balanced_subsample):
            return self
        self.classes_ = classes
        self.n_classes_ = len(classes)
        if self.oob_score:
            self.oob_decision_function_ = self._oob_values(X)
            self.oob_score_ = accuracy_score(codes, np.argmax(self.oob_decision_function_, axis=1))
        return self

    def _n_values(self):
        return self.n_classes_

    def _fill_tree(self, tree):
        tree.classes_ = self.classes_
        tree.n_classes_ = self.n_classes_

    def predict_proba(self, X):
        """The mean over the trees of the class shares of each row's leaf
        (columns as ``classes_``)."""
        return self._leaf_values(X)

    def predict_log_proba(self, X):
        proba = self.predict_proba(X)
        with np.errstate(divide="ignore"):
            return np.log(proba)

    def predict(self, X):
        """``classes_[argmax(predict_proba(X))]``, ties to the first of ``classes_``."""
        proba = self.predict_proba(X)
        return self.classes_.take(np.argmax(proba, axis=1))


class KavroForestRegressor(RegressorMixin, _KavroForestBase):
    """A random forest regressor of kavro_tree's native trees, with the
    parameters, defaults and messages of scikit-learn 1.2's
    RandomForestRegressor.

    Each tree grows as KavroTreeRegressor grows one (``"squared_error"``,
    ``"friedman_mse"`` or ``"poisson"``; its depth, sample and leaf limits,
    max_features drawn per node) on its bootstrap: the rows drawn at least
    once, each weighing the times it was drawn (times its sample weight).
    predict is the mean over the trees of the weighted mean target of each
    row's leaf, summed in tree order in double: the same bits whatever
    n_jobs is. scikit-learn's ``"absolute_error"`` is refused with a
    ValueError, as KavroTreeRegressor refuses it.

    The same seeds and draws as KavroForestClassifier's (see the module's
    notes), and the same differences from scikit-learn's forests: float32
    thresholds with NaN going right, n_jobs the native pool's threads,
    ccp_alpha pruning each tree, verbose growing a few trees at a time.

    Attributes
    ----------
    estimators_ : list of KavroTreeRegressor, the fitted trees (exporters
    accept each); n_features_in_, feature_names_in_, n_outputs_ (1),
    feature_importances_, oob_score_ (R^2 of the out-of-bag predictions) and
    oob_prediction_ (with oob_score), estimator_ (the tree template).
    """

    _tree_class = KavroTreeRegressor
    # scikit-learn's estimator for the criteria grown only there.
    _peer_name = "RandomForestRegressor"
    _warm_targets_name = "targets"
    _parameter_constraints = dict(_SklearnForestRegressor._parameter_constraints)
    _parameter_constraints["max_depth"] = KavroTreeRegressor._parameter_constraints["max_depth"]

    def __init__(self, n_estimators=100, *, criterion="squared_error", max_depth=None,
                 min_samples_split=2, min_samples_leaf=1, min_weight_fraction_leaf=0.0,
                 max_features=1.0, max_leaf_nodes=None, min_impurity_decrease=0.0,
                 bootstrap=True, oob_score=False, n_jobs=None, random_state=None, verbose=0,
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

    def fit(self, X, y, sample_weight=None):
        """Grows the forest on X (n_samples x n_features), the real targets y
        and, optionally, a non-negative weight per row. Returns self."""
        self._validate_params()
        _params.refuse_ungrown_criterion(self.criterion, type(self).__name__,
                                         self._peer_name)
        X, y = self._validated(X, y, y_numeric=True)
        targets = _params.regression_targets(y, self.criterion, type(self).__name__)
        weights = _params.sample_weights(sample_weight, X)
        # Any real targets: the trees grown so far stay as they are.
        if not self._fit_forest(X, targets, 1, weights, lambda: True):
            return self
        if self.oob_score:
            self.oob_prediction_ = self._oob_values(X)[:, 0]
            self.oob_score_ = r2_score(targets, self.oob_prediction_)
        return self

    def _n_values(self):
        return 1

    def predict(self, X):
        """The mean over the trees of the weighted mean training target of
        the leaf each row reaches, summed in tree order."""
        return np.ascontiguousarray(self._leaf_values(X)[:, 0])
