"""scikit-learn's own estimator checks (sklearn.utils.estimator_checks) on
KavroTreeClassifier, one test case per check.

Every check that check_estimator runs becomes a test method of its own, named
after the check and the arguments it is run with, so that each one passes,
fails or is skipped visibly. A check is skipped only for a property of the
tree, with the reason (README, "Using it with scikit-learn").

Skipped where scikit-learn is missing (Python 2 here).
"""

import sys
import unittest
import warnings

try:
    import numpy as np
    from sklearn.utils.estimator_checks import check_estimator
    from kavro_tree import KavroTreeClassifier
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    check_estimator = None

# check name -> why it cannot pass. Keep README's list the same.
SKIPPED = {
    "check_classifiers_train": (
        "asks that argmax(predict_proba) equal predict on every training row; a leaf "
        "where no label occurs twice is labelled with its first training row's label, "
        "which need not be the first of the tied classes that argmax picks (with "
        "argmax labels the check passes: SkipListTest)"),
}


def _check_name(check):
    """The check's name and the arguments a functools.partial binds, e.g.
    check_classifiers_train_readonly_memmap_True."""
    func = getattr(check, "func", check)
    keywords = getattr(check, "keywords", None) or {}
    parts = [func.__name__] + ["%s_%s" % item for item in sorted(keywords.items())]
    return "_".join(parts)


class EstimatorChecksTest(unittest.TestCase):
    """Filled in below: one test_<check> method per check."""


def _make_test(estimator, check, name):
    base = getattr(check, "func", check).__name__

    def test(self):
        if base in SKIPPED:
            self.skipTest(SKIPPED[base])
        with warnings.catch_warnings():
            # The checks provoke scikit-learn's own warnings on purpose.
            warnings.simplefilter("ignore")
            check(estimator)
    test.__name__ = "test_" + name
    test.__doc__ = None
    return test


if check_estimator is not None:
    for _estimator, _check in check_estimator(KavroTreeClassifier(), generate_only=True):
        _name = _check_name(_check)
        _count = 1
        while hasattr(EstimatorChecksTest, "test_" + _name):  # a check run twice alike
            _count += 1
            _name = "%s_%d" % (_check_name(_check), _count)
        setattr(EstimatorChecksTest, "test_" + _name, _make_test(_estimator, _check, _name))
else:
    EstimatorChecksTest = unittest.skip(  # noqa: F811
        "scikit-learn is not installed for this interpreter")(EstimatorChecksTest)


if check_estimator is not None:
    class ArgmaxLabelsClassifier(KavroTreeClassifier):
        """Labels rows by argmax(predict_proba) instead of the leaf's label."""

        def predict(self, X):
            return self.classes_.take(np.argmax(self.predict_proba(X), axis=1))


class SkipListTest(unittest.TestCase):
    @unittest.skipIf(check_estimator is None, "scikit-learn is not installed")
    def test_every_skipped_check_exists_and_still_fails(self):
        """A skip must stay justified: the check exists and still fails here,
        and with argmax labels (the one property it objects to) it passes."""
        checks = [(getattr(check, "func", check).__name__, estimator, check)
                  for estimator, check in check_estimator(KavroTreeClassifier(),
                                                          generate_only=True)]
        for skipped in SKIPPED:
            runs = [(estimator, check) for name, estimator, check in checks if name == skipped]
            self.assertTrue(runs, skipped)
            for estimator, check in runs:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    self.assertRaises(AssertionError, check, estimator)
                    check(ArgmaxLabelsClassifier(**estimator.get_params()))


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1] + sys.argv[1:])
