"""KavroForestClassifier: a random forest of kavro_tree's native trees, with
the parameters of scikit-learn 1.2's RandomForestClassifier.

The native module grows the trees side by side (`_core.grow_forest`) and
predicts with all of them from one compact store (`_core.Forest`); this module
checks and translates the parameters, encodes the labels and gives the fitted
forest scikit-learn's attributes.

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
from ._estimator import KavroTreeClassifier, _plain_array
from ._fitted_tree import FittedTree
from ._tree import _encode_labels

np = require("numpy", "KavroForestClassifier")
require("sklearn", "KavroForestClassifier")

from sklearn.base import BaseEstimator, ClassifierMixin  # noqa: E402
from sklearn.ensemble import RandomForestClassifier as _SklearnForest  # noqa: E402
from sklearn.exceptions import DataConversionWarning  # noqa: E402
from sklearn.metrics import accuracy_score  # noqa: E402
from sklearn.utils import check_random_state  # noqa: E402
from sklearn.utils.class_weight import compute_sample_weight  # noqa: E402
from sklearn.utils.multiclass import check_classification_targets  # noqa: E402
from sklearn.utils.validation import _check_sample_weight, check_is_fitted  # noqa: E402

__all__ = ["KavroForestClassifier"]

_UINT64_MAX = 2 ** 64 - 1
_FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))

# The parameters a tree of the forest takes, as KavroTreeClassifier's.
_TREE_PARAMETERS = ("criterion", "max_depth", "min_samples_split", "min_samples_leaf",
                    "max_features", "max_leaf_nodes", "min_impurity_decrease")


def _n_threads(n_jobs):
    if n_jobs is None or n_jobs == 0:
        return 0
    if n_jobs > 0:
        return int(n_jobs)
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(1, (processors or 1) + 1 + int(n_jobs))


class KavroForestClassifier(ClassifierMixin, BaseEstimator):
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

    # -- fitting -----------------------------------------------------------

    def _tree_template(self):
        return KavroTreeClassifier(**dict((name, getattr(self, name)) for name in _TREE_PARAMETERS))

    def _draw_seed(self):
        if isinstance(self.random_state, numbers.Integral):
            return int(self.random_state) & _UINT64_MAX
        generator = check_random_state(self.random_state)
        return int(generator.randint(0, _UINT64_MAX, dtype=np.uint64))

    def _n_draw(self, n_samples):
        if not self.bootstrap or self.max_samples is None:
            return 0
        if isinstance(self.max_samples, numbers.Integral):
            if self.max_samples > n_samples:
                raise ValueError("`max_samples` must be <= n_samples=%d but got value %d"
                                 % (n_samples, self.max_samples))
            return int(self.max_samples)
        return max(int(round(n_samples * self.max_samples)), 1)

    def fit(self, X, y, sample_weight=None):
        """Grows the forest on X (n_samples x n_features), the labels y and,
        optionally, a non-negative weight per row. Returns self."""
        self._validate_params()
        X, y = self._validate_data(_plain_array(X), y, multi_output=True,
                                   dtype=(np.float64, np.float32), force_all_finite=False,
                                   ensure_min_samples=1)
        y = np.asarray(y)
        if y.ndim == 2 and y.shape[1] == 1:
            warnings.warn("A column-vector y was passed when a 1d array was expected. Please "
                          "change the shape of y to (n_samples,), for example using ravel().",
                          DataConversionWarning, stacklevel=2)
            y = y[:, 0]
        if y.ndim != 1:
            raise ValueError("KavroForestClassifier takes one output: y must be 1-D, not of "
                             "shape %r" % (y.shape,))
        check_classification_targets(y)
        n_samples, n_features = X.shape
        if not self.bootstrap and self.max_samples is not None:
            raise ValueError("`max_sample` cannot be set if `bootstrap=False`. Either switch to "
                             "`bootstrap=True` or set `max_sample=None`.")
        if self.oob_score and not self.bootstrap:
            raise ValueError("Out of bag estimation only available if bootstrap=True")
        n_draw = self._n_draw(n_samples)
        classes, codes = _encode_labels(np, y)

        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                           only_non_negative=True)
        balanced_subsample = self.class_weight == "balanced_subsample" and self.bootstrap
        if self.class_weight is not None and not balanced_subsample:
            scheme = "balanced" if self.class_weight == "balanced_subsample" else self.class_weight
            expanded = compute_sample_weight(scheme, y)
            weights = expanded if weights is None else weights * expanded

        previous = None
        if self.warm_start and hasattr(self, "_forest"):
            if (self._forest.n_features != n_features or len(self.classes_) != len(classes)
                    or not np.array_equal(self.classes_, classes)):
                raise ValueError("a warm start needs the classes and features of the first fit")
            previous = self._forest
            if self.n_estimators < previous.n_trees:
                raise ValueError("n_estimators=%d must be larger or equal to len(estimators_)=%d "
                                 "when warm_start==True" % (self.n_estimators, previous.n_trees))
            if self.n_estimators == previous.n_trees:
                warnings.warn("Warm-start fitting without increasing n_estimators does not fit "
                              "new trees.")
                return self
            seed = self._seed
        else:
            seed = self._draw_seed()

        template = self._tree_template()
        # The tree's own translation of its parameters for this data; the
        # seed and the weight limit are set per tree natively.
        growth = template._growth_parameters(n_features, n_samples, float(n_samples),
                                             unit_weights=False)
        growth.pop("seed", None)
        growth.pop("min_weight_leaf", None)
        first = 0 if previous is None else previous.n_trees
        options = dict(bootstrap=bool(self.bootstrap), max_samples=n_draw, seed=seed,
                       n_jobs=_n_threads(self.n_jobs),
                       min_weight_fraction_leaf=float(self.min_weight_fraction_leaf),
                       balanced_subsample=balanced_subsample, **growth)
        codes = codes.astype(np.int64)
        forest = self._grow(X, codes, len(classes), weights, first, self.n_estimators, options)
        if self.ccp_alpha > 0.0:
            forest = forest.pruned(float(self.ccp_alpha))
        if previous is not None:
            forest = previous.joined(forest)

        self._forest = forest
        self._seed = seed
        self._estimators = None
        self.estimator_ = template
        self.classes_ = classes
        self.n_classes_ = len(classes)
        self.n_outputs_ = 1
        self._max_features = template.max_features_
        if self.oob_score:
            self._set_oob_score(X, codes)
        return self

    def _grow(self, X, codes, n_labels, weights, first, end, options):
        """Trees first..end-1. With verbose, in chunks of a few trees, with a
        line of progress at most every second: tree i depends only on the
        seed and i, so the chunks make the same forest as one call."""
        grow = core_module().grow_forest
        if not self.verbose:
            return grow(X, codes, n_labels, sample_weight=weights, n_estimators=end - first,
                        first_tree=first, **options)
        chunk = options["n_jobs"] or (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                                      else os.cpu_count() or 1)
        started = last = time.time()
        parts = []
        for begin in range(first, end, chunk):
            stop = min(end, begin + chunk)
            parts.append(grow(X, codes, n_labels, sample_weight=weights, n_estimators=stop - begin,
                              first_tree=begin, **options))
            now = time.time()
            if now - last >= 1.0 or stop == end:
                last = now
                sys.stdout.write("building tree %d of %d, elapsed %.1fs\n"
                                 % (stop, end, now - started))
                sys.stdout.flush()
        return parts[0].joined(*parts[1:])

    def _set_oob_score(self, X, codes):
        sums, counts = self._forest.oob(X, n_jobs=_n_threads(self.n_jobs))
        sums = np.asarray(sums)
        counts = np.asarray(counts)
        if (counts == 0).any():
            warnings.warn("Some inputs do not have OOB scores. This probably means too few trees "
                          "were used to compute any reliable OOB estimates.", UserWarning)
            counts = np.where(counts == 0, 1, counts)
        self.oob_decision_function_ = sums / counts[:, np.newaxis]
        self.oob_score_ = accuracy_score(codes, np.argmax(self.oob_decision_function_, axis=1))

    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("_estimators", None)  # views of the forest's own trees, made again
        return state

    def _more_tags(self):
        return {"allow_nan": True, "multioutput": False}

    # -- the fitted forest -------------------------------------------------

    @property
    def estimators_(self):
        """The fitted trees, as KavroTreeClassifier estimators (the forest's
        own trees with their statistics, for the exporters and plot_tree)."""
        check_is_fitted(self, "_forest")
        if getattr(self, "_estimators", None) is None:
            names = getattr(self, "feature_names_in_", None)
            estimators = []
            for i in range(self._forest.n_trees):
                tree = self._tree_template()
                tree.tree_ = FittedTree(self._forest.tree(i), self.n_classes_)
                tree.classes_ = self.classes_
                tree.n_classes_ = self.n_classes_
                tree.n_outputs_ = 1
                tree.n_features_in_ = self.n_features_in_
                tree.max_features_ = self._max_features
                if names is not None:
                    tree.feature_names_in_ = names
                estimators.append(tree)
            self._estimators = estimators
        return self._estimators

    def __len__(self):
        return len(self.estimators_)

    def __getitem__(self, index):
        return self.estimators_[index]

    def __iter__(self):
        return iter(self.estimators_)

    def _check_rows(self, X):
        check_is_fitted(self, "_forest")
        if (type(X) is np.ndarray and X.ndim == 2 and X.dtype in _FLOAT_DTYPES
                and X.shape[0] > 0 and X.shape[1] == self.n_features_in_
                and not hasattr(self, "feature_names_in_")):
            return X
        return self._validate_data(_plain_array(X), reset=False, dtype=(np.float64, np.float32),
                                   force_all_finite=False)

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

    def predict_proba(self, X):
        """The mean over the trees of the class shares of each row's leaf
        (columns as ``classes_``)."""
        X = self._check_rows(X)
        return np.asarray(self._forest.predict_proba(X, n_jobs=_n_threads(self.n_jobs)))

    def predict_log_proba(self, X):
        proba = self.predict_proba(X)
        with np.errstate(divide="ignore"):
            return np.log(proba)

    def predict(self, X):
        """``classes_[argmax(predict_proba(X))]``, ties to the first of ``classes_``."""
        proba = self.predict_proba(X)
        return self.classes_.take(np.argmax(proba, axis=1))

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
