"""
The wine tree
=============

Train the class :class:`kavro_decision_tree.KavroDecisionTree` on all 178
rows of the wine data at ``max_depth`` 4 (the root at depth 1), count the
training rows that reach every node, and show the tree as text and as a
picture. This is the tree that ``examples/plot_tree.py`` prints.
"""
import os

import matplotlib.pyplot as plt
import numpy as np

import kavro_decision_tree
import kavro_tree

data = os.path.join(os.environ.get("KAVRO_EXAMPLES_DATA", "examples/data"), "wine_data.csv")
with open(data) as lines:
    class_names = lines.readline().strip().split(",")[2:]
table = np.loadtxt(data, delimiter=",", skiprows=1)
x, y = table[:, :-1], table[:, -1].astype(np.int64)
feature_names = [
    "alcohol", "malic_acid", "ash", "alcalinity_of_ash", "magnesium", "total_phenols",
    "flavanoids", "nonflavanoid_phenols", "proanthocyanins", "color_intensity", "hue",
    "od280/od315", "proline",
]

model = kavro_decision_tree.KavroDecisionTree(4)
model.fit(x, y)
tree = kavro_tree.Tree(model).with_statistics(x, y)
print(kavro_tree.export_text(tree, feature_names=feature_names, class_names=class_names))

# %%
# A value strictly below a node's threshold goes left (the "yes" edge), every
# other value, NaN included, goes right. Each box is filled with the colour of
# its majority class, the stronger the larger that class's share.

fig, ax = plt.subplots(figsize=(12, 6))
kavro_tree.plot_tree(tree, feature_names=feature_names, class_names=class_names, ax=ax)
plt.show()
