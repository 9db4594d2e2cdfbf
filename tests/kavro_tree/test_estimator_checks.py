"""scikit-learn's own estimator checks (sklearn.utils.estimator_checks) on
KavroTreeClassifier, one test case per check.

Every check that check_estimator runs becomes a test method of its own, named
after the check and the arguments it is run with, so that each one passes or
fails visibly. Nothing is skipped: a check the estimator could not pass would
have to be declared in its `_more_tags()["_xfail_checks"]`, with the reason,
and the suite refuses any such declaration that is not justified by a check
that still fails.

Skipped where scikit-learn is missing (Python 2 here).
"""

import sys
import unittest
import warnings

try:
    from sklearn.utils.estimator_checks import check_estimator
    from kavro_tree import KavroTreeClassifier
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    check_estimator = None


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
    def test(self):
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


class DeclaredFailuresTest(unittest.TestCase):
    @unittest.skipIf(check_estimator is None, "scikit-learn is not installed")
    def test_no_check_is_declared_to_fail(self):
        """check_estimator turns a check named in _xfail_checks into a skip:
        none may be, or the suite above would pass without running it."""
        tags = KavroTreeClassifier()._get_tags()
        self.assertEqual(tags.get("_xfail_checks") or {}, {})


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1] + sys.argv[1:])
