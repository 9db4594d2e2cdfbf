"""
Predicting held-out rows
========================

The class grows under its own rules: it splits pure nodes too, and a split may
then send no training row left. A held-out row whose value is below every
training value seen at such a node needs the missing left child, and the
class's ``predict`` stops the whole batch with ``ValueError: Expected a left
child node!``. Two ways to label every held-out row: the tree view's
``predict(x, missing_child="follow")``, which gives the class's label to every
row the class labels, or the estimator :class:`kavro_tree.KavroTreeClassifier`,
which follows by default.

Here the breast-cancer data, a quarter held out, 20 stratified splits.
"""
import os

import matplotlib.pyplot as plt
import numpy as np
from sklearn.model_selection import StratifiedShuffleSplit

import kavro_decision_tree
import kavro_tree
from kavro_tree import KavroTreeClassifier

data = os.path.join(os.environ.get("KAVRO_EXAMPLES_DATA", "examples/data"),
                    "breast_cancer.csv")
table = np.loadtxt(data, delimiter=",", skiprows=1)
x, y = table[:, :-1], table[:, -1].astype(np.int64)
splits = list(StratifiedShuffleSplit(20, test_size=0.25, random_state=0).split(x, y))

# %%
# For each depth of the class (the root at depth 1, 0 for no limit): how many
# splits' held-out batches the class's ``predict`` refuses, and the accuracy
# of the tree view's ``predict`` with ``missing_child="follow"`` on the same
# tree, beside the estimator at scikit-learn's defaults.

depths = [2, 4, 7, 0]
refused, follow_accuracy, estimator_accuracy = [], [], []
for depth in depths:
    fails, follow, estimator = 0, [], []
    for train, held_out in splits:
        model = kavro_decision_tree.KavroDecisionTree(depth)
        model.fit(x[train], y[train])
        try:
            model.predict(x[held_out])
        except ValueError as error:
            assert str(error) == "Expected a left child node!"
            fails += 1
        labels = kavro_tree.Tree(model).predict(x[held_out], missing_child="follow")
        follow.append(np.mean(np.asarray(labels) == y[held_out]))
        clf = KavroTreeClassifier(max_depth=None if depth == 0 else depth - 1)
        estimator.append(clf.fit(x[train], y[train]).score(x[held_out], y[held_out]))
    refused.append(fails)
    follow_accuracy.append(np.mean(follow))
    estimator_accuracy.append(np.mean(estimator))
    print("class max_depth %d: predict refuses %2d of 20 held-out batches; "
          "accuracy with 'follow' %.4f, estimator %.4f"
          % (depth, fails, follow_accuracy[-1], estimator_accuracy[-1]))

# %%
# Deeper trees have more nodes whose split sent nothing left, so more batches
# meet one; following the right child labels every row.

names = ["no limit" if d == 0 else str(d) for d in depths]
fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
left.bar(names, refused)
left.set_xlabel("the class's max_depth")
left.set_ylabel("held-out batches refused (of 20)")
right.plot(names, follow_accuracy, marker="o", label="class, missing_child='follow'")
right.plot(names, estimator_accuracy, marker="s", label="KavroTreeClassifier")
right.set_xlabel("the class's max_depth (the estimator's is one less)")
right.set_ylabel("mean held-out accuracy")
right.legend()
fig.tight_layout()
plt.show()
