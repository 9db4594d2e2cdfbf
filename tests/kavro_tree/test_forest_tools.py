"""kavro_tree's estimators, forests and single trees, inside scikit-learn's
tools: each tool's result is held to the same work done by hand with the
estimator's public methods (clones fitted on the tool's folds, predictions
averaged or voted, out-of-fold predictions stacked), exactly. And the
exporters on a forest's trees, held to the same tree grown alone.

Small data: the whole suite runs in seconds. Skipped where numpy or
scikit-learn is missing (Python 2 here).
"""

import unittest
import warnings

try:
    import numpy as np
    from sklearn.base import clone
    from sklearn.calibration import CalibratedClassifierCV
    from sklearn.ensemble import (StackingClassifier, StackingRegressor, VotingClassifier,
                                  VotingRegressor)
    from sklearn.inspection import permutation_importance
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.model_selection import GridSearchCV, KFold, cross_val_predict, cross_val_score
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    import kavro_tree
    from kavro_tree import (KavroForestClassifier, KavroForestRegressor, KavroTreeClassifier,
                            KavroTreeRegressor)
except ImportError:  # Python 2, or no scikit-learn for this interpreter
    np = None

SKIP = "numpy and scikit-learn are not installed for this interpreter"


def classification_data(seed=0, n=150):
    """Three string classes; column 3 is constant (no split can use it)."""
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 4))
    X[:, 3] = 1.5
    score = X[:, 0] + 0.6 * X[:, 1] + 0.4 * rng.normal(size=n)
    y = np.array(["low", "mid", "high"])[np.digitize(score, [-0.5, 0.6])]
    return X, y


def regression_data(seed=1, n=150):
    rng = np.random.RandomState(seed)
    X = rng.uniform(size=(n, 4))
    X[:, 3] = -2.0
    y = np.sin(4 * X[:, 0]) + X[:, 1] + 0.2 * rng.normal(size=n)
    return X, y


def folds():
    return KFold(3, shuffle=True, random_state=0)


def members(estimator):
    """Three differently grown copies of the estimator, named."""
    return [("deep", clone(estimator)), ("shallow", clone(estimator).set_params(max_depth=2)),
            ("coarse", clone(estimator).set_params(min_samples_leaf=8))]


# -- the tools, each beside the same work by hand -------------------------

def grid_search(test, estimator, X, y):
    grid = {"max_depth": [2, None], "min_samples_leaf": [1, 6]}
    search = GridSearchCV(estimator, grid, cv=folds()).fit(X, y)
    for i, params in enumerate(search.cv_results_["params"]):
        by_hand = cross_val_score(clone(estimator).set_params(**params), X, y, cv=folds())
        got = [search.cv_results_["split%d_test_score" % k][i] for k in range(3)]
        test.assertEqual(got, by_hand.tolist(), params)
    best = clone(estimator).set_params(**search.best_params_).fit(X, y)
    np.testing.assert_array_equal(search.predict(X), best.predict(X))


def pipeline(test, estimator, X, y):
    pipe = make_pipeline(StandardScaler(), estimator)
    pipe.set_params(**{pipe.steps[-1][0] + "__max_depth": 3}).fit(X, y)
    scaler = StandardScaler().fit(X)
    by_hand = clone(estimator).set_params(max_depth=3).fit(scaler.transform(X), y)
    rows = 2 * X[::3] + 0.1
    np.testing.assert_array_equal(pipe.predict(rows), by_hand.predict(scaler.transform(rows)))
    test.assertEqual(pipe[-1].n_features_in_, X.shape[1])


def permutation(test, estimator, X, y):
    fitted = clone(estimator).fit(X, y)
    result = permutation_importance(fitted, X, y, n_repeats=4, random_state=0)
    unused = fitted.feature_importances_ == 0
    test.assertTrue(unused[3])
    # Shuffling a feature no split reads changes no prediction.
    test.assertTrue(np.all(result.importances[unused] == 0), result.importances)
    test.assertGreater(result.importances_mean[np.argmax(fitted.feature_importances_)], 0)


def calibration(test, estimator, X, y):
    calibrated = CalibratedClassifierCV(estimator, cv=folds()).fit(X, y)
    np.testing.assert_array_equal(calibrated.classes_, np.unique(y))
    splits = list(folds().split(X, y))
    test.assertEqual(len(calibrated.calibrated_classifiers_), len(splits))
    for (train, _), member in zip(splits, calibrated.calibrated_classifiers_):
        by_hand = clone(estimator).fit(X[train], y[train])
        np.testing.assert_array_equal(member.estimator.predict_proba(X), by_hand.predict_proba(X))
    proba = calibrated.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(calibrated.predict(X),
                                  calibrated.classes_[np.argmax(proba, axis=1)])


def soft_vote(test, estimator, X, y):
    vote = VotingClassifier(members(estimator), voting="soft").fit(X, y)
    fitted = [clone(m).fit(X, y) for _, m in members(estimator)]
    mean = np.average([f.predict_proba(X) for f in fitted], axis=0)
    np.testing.assert_array_equal(vote.predict_proba(X), mean)
    np.testing.assert_array_equal(vote.predict(X), fitted[0].classes_[np.argmax(mean, axis=1)])


def hard_vote(test, estimator, X, y):
    vote = VotingClassifier(members(estimator), voting="hard").fit(X, y)
    fitted = [clone(m).fit(X, y) for _, m in members(estimator)]
    classes = list(fitted[0].classes_)
    votes = np.array([[classes.index(label) for label in f.predict(X)] for f in fitted])
    # Ties go to the first class in classes_ order.
    majority = [np.argmax(np.bincount(column, minlength=len(classes))) for column in votes.T]
    np.testing.assert_array_equal(vote.predict(X), np.array(classes)[majority])


def stack_classifiers(test, estimator, X, y):
    final = LogisticRegression(max_iter=500)
    stack = StackingClassifier(members(estimator), final_estimator=final, cv=folds()).fit(X, y)
    out_of_fold = np.hstack([cross_val_predict(clone(m), X, y, cv=folds(), method="predict_proba")
                             for _, m in members(estimator)])
    by_hand = clone(final).fit(out_of_fold, y)
    np.testing.assert_array_equal(stack.final_estimator_.coef_, by_hand.coef_)
    on_all = np.hstack([clone(m).fit(X, y).predict_proba(X) for _, m in members(estimator)])
    np.testing.assert_array_equal(stack.transform(X), on_all)


def regressor_vote(test, estimator, X, y):
    vote = VotingRegressor(members(estimator)).fit(X, y)
    mean = np.average([clone(m).fit(X, y).predict(X) for _, m in members(estimator)], axis=0)
    np.testing.assert_array_equal(vote.predict(X), mean)


def stack_regressors(test, estimator, X, y):
    stack = StackingRegressor(members(estimator), final_estimator=LinearRegression(),
                              cv=folds()).fit(X, y)
    out_of_fold = np.column_stack([cross_val_predict(clone(m), X, y, cv=folds())
                                   for _, m in members(estimator)])
    by_hand = LinearRegression().fit(out_of_fold, y)
    np.testing.assert_array_equal(stack.final_estimator_.coef_, by_hand.coef_)
    on_all = np.column_stack([clone(m).fit(X, y).predict(X) for _, m in members(estimator)])
    np.testing.assert_array_equal(stack.predict(X), by_hand.predict(on_all))


CLASSIFIER_TOOLS = (grid_search, pipeline, permutation, calibration, soft_vote, hard_vote,
                    stack_classifiers)
REGRESSOR_TOOLS = (grid_search, pipeline, permutation, regressor_vote, stack_regressors)


@unittest.skipIf(np is None, SKIP)
class ToolsTest(unittest.TestCase):

    def run_table(self, estimators, tools, data):
        X, y = data
        for estimator in estimators:
            for tool in tools:
                with self.subTest(estimator=type(estimator).__name__, tool=tool.__name__):
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")  # convergence, few trees
                        tool(self, estimator, X, y)

    def test_classifiers_in_the_tools(self):
        self.run_table([KavroTreeClassifier(max_depth=4),
                        KavroForestClassifier(n_estimators=6, max_depth=4, random_state=0)],
                       CLASSIFIER_TOOLS, classification_data())

    def test_regressors_in_the_tools(self):
        self.run_table([KavroTreeRegressor(max_depth=4),
                        KavroForestRegressor(n_estimators=6, max_depth=4, random_state=0)],
                       REGRESSOR_TOOLS, regression_data())


@unittest.skipIf(np is None, SKIP)
class ExportersOnForestTreesTest(unittest.TestCase):
    """Without a bootstrap or a feature draw, every tree of a forest is the
    tree the single-tree estimator grows on the same rows: its exports must
    be that tree's, named after the forest's features and classes."""

    def test_the_forest_trees_export_as_the_tree_grown_alone(self):
        import pandas
        X, y = classification_data()
        frame = pandas.DataFrame(X, columns=["alpha", "beta", "gamma", "delta"])
        params = dict(max_depth=3, min_samples_leaf=4)
        forest = KavroForestClassifier(n_estimators=3, bootstrap=False, max_features=None,
                                       random_state=0, **params).fit(frame, y)
        alone = KavroTreeClassifier(**params).fit(frame, y)
        exports = [
            lambda tree: kavro_tree.export_text(tree, show_impurity=True),
            lambda tree: kavro_tree.export_graphviz(tree),
            lambda tree: kavro_tree.export_text(kavro_tree.Tree(tree), class_names=True),
        ]
        self.assertIn("alpha", exports[0](alone))
        for i, tree in enumerate(forest.estimators_):
            for export in exports:
                self.assertEqual(export(tree), export(alone), i)
        self.assertEqual(self.plotted(forest.estimators_[2]), self.plotted(alone))

    def plotted(self, tree):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        figure, ax = plt.subplots()
        try:
            return [text.get_text() for text in kavro_tree.plot_tree(tree, ax=ax)]
        finally:
            plt.close(figure)

    def test_a_regression_forest_tree_is_refused_as_the_tree_alone(self):
        X, y = regression_data()
        tree = KavroForestRegressor(n_estimators=2, random_state=0).fit(X, y).estimators_[1]
        alone = KavroTreeRegressor().fit(X, y)
        for export in (kavro_tree.export_text, kavro_tree.export_graphviz, kavro_tree.Tree):
            with self.assertRaises(TypeError) as refused:
                export(tree)
            with self.assertRaises(TypeError) as refused_alone:
                export(alone)
            self.assertEqual(str(refused.exception), str(refused_alone.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
