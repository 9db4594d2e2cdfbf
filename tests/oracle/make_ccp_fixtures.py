"""Writes tests/cpp/data/ccp_sklearn.txt: scikit-learn's own minimal
cost-complexity pruning of small random trees, for cost_complexity_test.cpp.

Regenerate (scikit-learn 1.2, any numpy) from the repository's root with
    python3 tests/oracle/make_ccp_fixtures.py > tests/cpp/data/ccp_sklearn.txt
where python3 is an interpreter with scikit-learn. The output is the same on
every run: the sets come from fixed seeds.

Per tree: the fitted tree's columns, its pruning path, and the trees that
DecisionTreeClassifier(ccp_alpha=...) grows at several alphas, each as the
original nodes it keeps (in its pre-order) with its children and leaf labels.
Every double is written as a hexadecimal float so that it reads back exactly.

    tree <case> <node_count> <n_labels>
    labels <label>...                       ascending
    node <i> <left> <right> <feature> <threshold> <n_node_samples> <weight> <impurity> <value>...
    path <count>
    step <ccp_alpha> <impurity>             count lines
    prune path <k> | prune alpha <ccp_alpha>
        path <k>: fitted at the path's k-th alpha (the reader prunes at its own k-th)
    kept <count> <original index>...
    left <index>...  /  right <index>...   the pruned tree's children
    label <label>...                        the pruned tree's leaf labels (0 at inner nodes)
    end
"""

import sys

import numpy as np
import sklearn
from sklearn.tree import DecisionTreeClassifier
from sklearn.tree._tree import ccp_pruning_path


def hexf(x):
    return float(x).hex()


def random_case(rng):
    n = int(rng.integers(4, 41))
    n_features = int(rng.integers(1, 4))
    if rng.random() < 0.5:
        # Few distinct values: many equal values, equal counts, tied links.
        X = rng.integers(0, 4, size=(n, n_features)).astype(np.float64)
    else:
        X = rng.normal(size=(n, n_features))
    pool = np.array([-3, 0, 2, 5, 7])
    classes = rng.choice(pool, size=int(rng.integers(2, 5)), replace=False)
    y = rng.choice(classes, size=n)
    kind = rng.integers(0, 3)
    if kind == 0:
        weights = None
    elif kind == 1:
        weights = rng.integers(1, 4, size=n).astype(np.float64)
    else:
        weights = rng.uniform(0.1, 2.0, size=n)
    params = dict(
        criterion=str(rng.choice(["gini", "entropy"])),
        max_depth=[None, None, 2, 3, 5][int(rng.integers(0, 5))],
        min_samples_leaf=int(rng.choice([1, 1, 2, 3])),
        random_state=0,
    )
    return X, y, weights, params


def preorder_map(orig, pruned):
    """The original node of each pruned node: both trees are in pre-order, the
    pruned one a prefix-closed part of the original."""
    mapping = [-1] * pruned.node_count
    stack = [(0, 0)]
    while stack:
        o, p = stack.pop()
        mapping[p] = o
        assert pruned.weighted_n_node_samples[p] == orig.weighted_n_node_samples[o]
        assert pruned.impurity[p] == orig.impurity[o]
        if pruned.children_left[p] != -1:
            assert orig.children_left[o] != -1
            stack.append((orig.children_right[o], pruned.children_right[p]))
            stack.append((orig.children_left[o], pruned.children_left[p]))
    return mapping


def leaf_labels(tree, classes):
    labels = []
    for i in range(tree.node_count):
        if tree.children_left[i] == -1:
            labels.append(int(classes[int(np.argmax(tree.value[i, 0]))]))
        else:
            labels.append(0)
    return labels


def write_pruned(out, X, y, weights, params, alpha, classes, orig):
    clf = DecisionTreeClassifier(ccp_alpha=alpha, **params).fit(X, y, sample_weight=weights)
    t = clf.tree_
    mapping = preorder_map(orig, t)
    out.append("kept %d %s" % (t.node_count, " ".join(map(str, mapping))))
    out.append("left " + " ".join(map(str, t.children_left)))
    out.append("right " + " ".join(map(str, t.children_right)))
    out.append("label " + " ".join(map(str, leaf_labels(t, classes))))
    out.append("end")


def main():
    assert sklearn.__version__.startswith("1.2"), sklearn.__version__
    rng = np.random.default_rng(20231)
    out = ["# scikit-learn %s, written by tests/oracle/make_ccp_fixtures.py" % sklearn.__version__]
    n_cases = 40
    for case in range(n_cases):
        X, y, weights, params = random_case(rng)
        clf = DecisionTreeClassifier(**params).fit(X, y, sample_weight=weights)
        t = clf.tree_
        classes = clf.classes_
        for i in range(t.node_count):
            if t.children_left[i] != -1:
                # Depth first, left first: the same pre-order as ours.
                assert t.children_left[i] == i + 1
        out.append("tree %d %d %d" % (case, t.node_count, len(classes)))
        out.append("labels " + " ".join(str(int(c)) for c in classes))
        for i in range(t.node_count):
            out.append("node %d %d %d %d %s %d %s %s %s" % (
                i, t.children_left[i], t.children_right[i], t.feature[i],
                hexf(t.threshold[i]), t.n_node_samples[i],
                hexf(t.weighted_n_node_samples[i]), hexf(t.impurity[i]),
                " ".join(hexf(v) for v in t.value[i, 0])))
        path = clf.cost_complexity_pruning_path(X, y, sample_weight=weights)
        direct = ccp_pruning_path(t)
        assert np.array_equal(path.ccp_alphas, direct["ccp_alphas"])
        assert np.array_equal(path.impurities, direct["impurities"])
        alphas = path.ccp_alphas
        out.append("path %d" % len(alphas))
        for a, imp in zip(alphas, path.impurities):
            out.append("step %s %s" % (hexf(a), hexf(imp)))
        # At each alpha of the path: the last step of a run of equal alphas is
        # the tree scikit-learn keeps there.
        for k in range(len(alphas)):
            if k + 1 < len(alphas) and alphas[k + 1] == alphas[k]:
                continue
            if alphas[k] <= 0.0:
                continue  # 0 prunes nothing; see the "alpha 0" case below
            out.append("prune path %d" % k)
            write_pruned(out, X, y, weights, params, float(alphas[k]), classes, t)
        # Between the path's alphas, where rounding cannot decide; beyond the
        # last; and 0, which scikit-learn takes as no pruning at all.
        between = []
        distinct = sorted(set(float(a) for a in alphas))
        for lo, hi in zip(distinct, distinct[1:]):
            if hi - lo > 1e-9 * max(abs(hi), 1e-300):
                between.append(0.5 * (lo + hi))
        for a in [0.0] + between + [2.0 * distinct[-1] + 1.0]:
            if a < 0.0:
                continue
            out.append("prune alpha %s" % hexf(a))
            write_pruned(out, X, y, weights, params, a, classes, t)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
