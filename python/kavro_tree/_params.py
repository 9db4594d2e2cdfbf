"""What every kavro_tree estimator does the same way with its parameters and
its data, in one place: the constraints of the tree parameters, their
translation into the native grow()'s keywords, seeds, the checks of rows,
weights, labels and real targets, and the messages of those checks.

The tree estimators (`_estimator`, `_regressor`) and the forests (`_forest`)
call these functions; none of them keeps a copy of its own, so a tree grown
alone and a tree grown in a forest read their parameters alike.

scikit-learn is imported when this module is, which only the estimators'
modules do.
"""

import math
import numbers
import warnings

from ._tree import _encode_labels

import numpy as np  # noqa: E402 (the estimators' modules require it first)
from sklearn.exceptions import DataConversionWarning  # noqa: E402
from sklearn.utils import check_random_state  # noqa: E402
from sklearn.utils._param_validation import Interval, StrOptions  # noqa: E402
from sklearn.utils.class_weight import compute_sample_weight  # noqa: E402
from sklearn.utils.validation import _check_sample_weight  # noqa: E402

# Row arrays that the native module reads straight from their memory.
FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))

# The native counts are 64-bit: its levels (max_depth + 1) and seed too.
UINT64_MAX = 2 ** 64 - 1

# scikit-learn's regression criteria that are grown here exactly, and those
# that are refused.
REGRESSION_GROWN = ("squared_error", "friedman_mse", "poisson")
REGRESSION_NOT_GROWN = ("absolute_error",)


class BigInterval(Interval):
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
        return super(BigInterval, self).__contains__(val)


# The native depth is 64-bit: a bound that checks ints of any size.
MAX_DEPTH_CONSTRAINT = [BigInterval(numbers.Integral, 1, UINT64_MAX - 1, closed="both"), None]


def tree_constraints(criteria, **more):
    """The `_parameter_constraints` of a tree estimator whose criterion is
    one of `criteria`, with `more` (name: constraints) added."""
    constraints = {
        "criterion": [StrOptions(set(criteria))],
        "splitter": [StrOptions({"best", "random"})],
        "max_depth": MAX_DEPTH_CONSTRAINT,
        "min_samples_split": [
            BigInterval(numbers.Integral, 2, None, closed="left"),
            BigInterval(numbers.Real, 0.0, 1.0, closed="right"),
        ],
        "min_samples_leaf": [
            BigInterval(numbers.Integral, 0, None, closed="left"),
            BigInterval(numbers.Real, 0.0, 1.0, closed="neither"),
        ],
        "min_weight_fraction_leaf": [BigInterval(numbers.Real, 0.0, 0.5, closed="both")],
        "max_features": [
            BigInterval(numbers.Integral, 1, None, closed="left"),
            BigInterval(numbers.Real, 0.0, 1.0, closed="right"),
            StrOptions({"sqrt", "log2"}),
            None,
        ],
        # scikit-learn's "random_state", with integers of any size checked.
        "random_state": [BigInterval(numbers.Integral, 0, 2 ** 32 - 1, closed="both"),
                         np.random.RandomState, None],
        "max_leaf_nodes": [BigInterval(numbers.Integral, 2, None, closed="left"), None],
        "min_impurity_decrease": [BigInterval(numbers.Real, 0.0, None, closed="left")],
        "ccp_alpha": [BigInterval(numbers.Real, 0.0, None, closed="left")],
        "missing_child": [StrOptions({"follow", "raise"})],
    }
    constraints.update(more)
    return constraints


def is_exactly(value, preset):
    """Whether a parameter's value is the preset itself (3.0 is no 3)."""
    if preset is None or isinstance(preset, str):
        return value is None if preset is None else (isinstance(value, str) and value == preset)
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return False
    # min_samples_split=3.0 is no 3: a float is a fraction of the rows there.
    if isinstance(preset, numbers.Integral) and not isinstance(value, numbers.Integral):
        return False
    return value == preset


# -- translation into the native growth -----------------------------------

def seed_of(random_state):
    """The 64-bit seed of a random_state: an int is the seed itself; otherwise
    one draw from check_random_state(random_state)."""
    if isinstance(random_state, numbers.Integral):
        return int(random_state) & UINT64_MAX
    generator = check_random_state(random_state)
    return int(generator.randint(0, UINT64_MAX, dtype=np.uint64))


def core_criterion(criterion):
    """The native name of a criterion: the classifiers' "log_loss" is the
    entropy; the others are their own names."""
    return "entropy" if criterion in ("entropy", "log_loss") else criterion


def depth_levels(max_depth):
    """The native depth limit: levels counting the root, 0 for none."""
    return 0 if max_depth is None else int(max_depth) + 1


def max_features_count(max_features, n_features):
    """scikit-learn's max_features_ for this many features."""
    if max_features is None:
        return n_features
    if isinstance(max_features, str):
        if max_features == "sqrt":
            return max(1, int(np.sqrt(n_features)))
        return max(1, int(np.log2(n_features)))
    if isinstance(max_features, numbers.Integral):
        return int(max_features)
    return max(1, int(max_features * n_features))


def native_growth(tree, n_features, n_samples, total_weight):
    """The native grow()'s keywords for a tree estimator's parameters and
    this data; sets the estimator's max_features_."""
    tree.max_features_ = max_features_count(tree.max_features, n_features)
    if isinstance(tree.min_samples_split, numbers.Integral):
        # scikit-learn's constraints let 1 through (as a fraction, 100%);
        # it then means what 2 means.
        min_samples_split = max(2, int(tree.min_samples_split))
    else:
        min_samples_split = max(2, int(math.ceil(tree.min_samples_split * n_samples)))
    if isinstance(tree.min_samples_leaf, numbers.Integral):
        min_samples_leaf = int(tree.min_samples_leaf)
    else:
        min_samples_leaf = int(math.ceil(tree.min_samples_leaf * n_samples))
    # Beyond n_samples + 1 these mean the same; the native counts are 64-bit.
    min_samples_split = min(min_samples_split, n_samples + 1)
    min_samples_leaf = min(min_samples_leaf, n_samples + 1)
    max_leaf_nodes = 0 if tree.max_leaf_nodes is None else min(int(tree.max_leaf_nodes),
                                                               UINT64_MAX)
    max_features = tree.max_features_
    if max_features >= n_features:
        max_features = 0
    return {
        "criterion": core_criterion(tree.criterion),
        "max_depth": depth_levels(tree.max_depth),
        "min_samples_split": min_samples_split,
        "min_samples_leaf": min_samples_leaf,
        "min_weight_leaf": float(tree.min_weight_fraction_leaf) * total_weight,
        "min_impurity_decrease": float(tree.min_impurity_decrease),
        "max_features": max_features,
        # Drawn features and drawn thresholds both follow the seed.
        "seed": seed_of(tree.random_state) if max_features or tree.splitter == "random" else 0,
        "max_leaf_nodes": max_leaf_nodes,
        "splitter": tree.splitter,
    }


# -- data ------------------------------------------------------------------

def plain_array(X):
    """np.matrix as the ndarray of its values: scikit-learn's checks refuse it."""
    return np.asarray(X) if isinstance(X, np.matrix) else X


def training_data(estimator, X, y, **y_checks):
    """X as the native growth reads it (float32 or float64 rows, NaN
    allowed) and y, both checked as scikit-learn checks them."""
    return estimator._validate_data(plain_array(X), y, dtype=(np.float64, np.float32),
                                    force_all_finite=False, ensure_min_samples=1, **y_checks)


def rows(estimator, X):
    """Rows for a fitted estimator's walks (its fit already checked): what
    scikit-learn's checks would hand back unchanged is taken without their
    fixed cost."""
    if (type(X) is np.ndarray and X.ndim == 2 and X.dtype in FLOAT_DTYPES
            and X.shape[0] > 0 and X.shape[1] == estimator.n_features_in_
            and not hasattr(estimator, "feature_names_in_")):
        return X
    return estimator._validate_data(plain_array(X), reset=False, dtype=(np.float64, np.float32),
                                    force_all_finite=False)


def sample_weights(sample_weight, X):
    """The checked float64 weights (finite, non-negative), or None."""
    if sample_weight is None:
        return None
    return _check_sample_weight(sample_weight, X, dtype=np.float64, only_non_negative=True)


def class_weighted(weights, class_weight, y):
    """The weights times class_weight's weight of each row's label (weights
    None: those alone)."""
    expanded = compute_sample_weight(class_weight, y)
    return expanded if weights is None else weights * expanded


def label_codes(y):
    """(classes ascending, each label's index in classes as int64)."""
    classes, codes = _encode_labels(np, y)
    return classes, codes.astype(np.int64)


def one_column(y, stacklevel, shape_text="(n_samples,)"):
    """y as an array, a column vector taken as 1-D with scikit-learn's
    warning (its trees and forests spell the shape differently: `shape_text`);
    `stacklevel` counts from the caller of this function."""
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        warnings.warn("A column-vector y was passed when a 1d array was expected. Please "
                      "change the shape of y to %s, for example using ravel()." % shape_text,
                      DataConversionWarning, stacklevel=stacklevel + 1)
        y = y[:, 0]
    return y


def refuse_ungrown_criterion(criterion, name, theirs):
    """The ValueError for a regression criterion that is not grown here."""
    if criterion not in REGRESSION_GROWN:
        raise ValueError(
            "criterion=%r is not supported by %s, which grows its trees exactly under "
            "'squared_error', 'friedman_mse' and 'poisson' only; use one of those (or "
            "scikit-learn's %s for %r)" % (criterion, name, theirs, criterion))


def regression_targets(y, criterion, name):
    """One real target per row, as contiguous float64, checked for
    `criterion` (Poisson: non-negative with a positive sum)."""
    if y.ndim != 1:
        raise ValueError("%s fits one target per row: y has shape %r; fit one regressor per "
                         "output (e.g. sklearn.multioutput.MultiOutputRegressor) for several"
                         % (name, y.shape))
    targets = np.ascontiguousarray(y, dtype=np.float64)
    if not np.all(np.isfinite(targets)):
        raise ValueError("Input y contains NaN or infinity.")
    if criterion == "poisson":
        if np.any(targets < 0):
            raise ValueError("Some value(s) of y are negative which is not allowed for "
                             "Poisson regression.")
        if np.sum(targets) <= 0:
            raise ValueError("Sum of y is not positive which is necessary for Poisson "
                             "regression.")
    return targets
