"""
A grid search over the depth
============================

:class:`kavro_tree.KavroTreeClassifier` is a scikit-learn estimator, so
scikit-learn's model selection runs on it as it is. Here a five-fold grid
search over ``max_depth`` and ``criterion`` on the breast-cancer data. Every
fit is exact, so the scores are the same on every machine and thread count.
"""
import matplotlib.pyplot as plt
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import GridSearchCV, StratifiedKFold

from kavro_tree import KavroTreeClassifier

X, y = load_breast_cancer(return_X_y=True)
depths = [1, 2, 3, 4, 6, 8, None]
search = GridSearchCV(KavroTreeClassifier(random_state=0),
                      {"max_depth": depths, "criterion": ["gini", "entropy"]},
                      cv=StratifiedKFold(5, shuffle=True, random_state=0))
search.fit(X, y)
print("best parameters:", search.best_params_)
print("best mean accuracy: %.4f" % search.best_score_)

# %%
# The mean held-out accuracy of each depth, for both criteria.

fig, ax = plt.subplots(figsize=(6, 4))
results = search.cv_results_
labels = [str(d) for d in depths]
for criterion in ("gini", "entropy"):
    scores = [score for score, params in zip(results["mean_test_score"], results["params"])
              if params["criterion"] == criterion]
    ax.plot(labels, scores, marker="o", label=criterion)
ax.set_xlabel("max_depth")
ax.set_ylabel("mean accuracy over 5 folds")
ax.legend()
plt.show()
