"""scikit-learn's own estimator checks (sklearn.utils.estimator_checks) on
KavroTreeRegressor, one test case per check, nothing skipped (as the
classifier's suite runs them: test_estimator_checks.py).

Skipped where scikit-learn is missing (Python 2 here).
"""

import sys
import unittest

from test_estimator_checks import _check_name, _make_test

try:
    from sklearn.utils.estimator_checks import check_estimator
    from kavro_tree import KavroTreeRegressor
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    check_estimator = None


class RegressorChecksTest(unittest.TestCase):
    """Filled in below: one test_<check> method per check."""


if check_estimator is not None:
    for _estimator, _check in check_estimator(KavroTreeRegressor(), generate_only=True):
        _name = _check_name(_check)
        _count = 1
        while hasattr(RegressorChecksTest, "test_" + _name):  # a check run twice alike
            _count += 1
            _name = "%s_%d" % (_check_name(_check), _count)
        setattr(RegressorChecksTest, "test_" + _name, _make_test(_estimator, _check, _name))
else:
    RegressorChecksTest = unittest.skip(  # noqa: F811
        "scikit-learn is not installed for this interpreter")(RegressorChecksTest)


class DeclaredFailuresTest(unittest.TestCase):
    @unittest.skipIf(check_estimator is None, "scikit-learn is not installed")
    def test_no_check_is_declared_to_fail(self):
        self.assertEqual(KavroTreeRegressor()._get_tags().get("_xfail_checks") or {}, {})

    @unittest.skipIf(check_estimator is None, "scikit-learn is not installed")
    def test_every_regressor_check_is_run(self):
        """The regressor's own checks are among those generated."""
        names = set(_check_name(check) for _, check in
                    check_estimator(KavroTreeRegressor(), generate_only=True))
        for name in ("check_regressors_train", "check_regressors_int",
                     "check_regressor_data_not_an_array", "check_supervised_y_2d"):
            self.assertTrue(any(n.startswith(name) for n in names), name)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1] + sys.argv[1:])
