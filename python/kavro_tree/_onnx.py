"""to_onnx: a fitted estimator as an ONNX model (the ai.onnx.ml tree
ensemble operators), to predict where neither this package nor Python is.

The model is built with the `onnx` package's helpers (Debian's python3-onnx)
and is checked by onnx.checker before it is handed back.

A tree goes into the operator's attribute lists through `_TreeLists.add_tree`,
which takes the tree, its id in the ensemble and what each leaf gives (a list
of (column, weight) pairs): a classification tree gives its class shares, a
regression tree its leaf means as the weights of its one target, and a
forest adds one tree per id, each giving its leaf numbers as its own target.

Needs numpy and onnx (Python 3, with the estimator).
"""

from ._compat import require
from ._version import __version__

__all__ = ["to_onnx"]

# The ai.onnx.ml opset whose TreeEnsembleClassifier takes its thresholds as
# the float list `nodes_values`, and the default domain's opset declared
# beside it (onnx 1.12 knows up to 17).
ML_OPSET = 3
DEFAULT_OPSET = 17

_INPUT = "X"
_LABEL = "label"
_PROBABILITIES = "probabilities"
_VARIABLE = "variable"


class _TreeLists(object):
    """The node and leaf attributes of a TreeEnsemble* operator, filled tree by
    tree. `leaf_prefix` is "class" for a classifier, "target" for a regressor."""

    def __init__(self, leaf_prefix):
        self.leaf_prefix = leaf_prefix
        self.nodes = dict((name, []) for name in (
            "nodes_treeids", "nodes_nodeids", "nodes_featureids", "nodes_modes", "nodes_values",
            "nodes_truenodeids", "nodes_falsenodeids", "nodes_missing_value_tracks_true"))
        self.leaves = dict((name, []) for name in ("treeids", "nodeids", "ids", "weights"))

    def add_tree(self, tree, tree_id, leaf_outputs):
        """Appends the nodes of `tree` (a FittedTree) as tree `tree_id`;
        `leaf_outputs(node)` gives the (column, weight) pairs of a leaf.

        A row that is strictly below a node's threshold takes the true branch
        (BRANCH_LT), which is the left child; everything else, NaN included
        (missing values do not track true), takes the false branch, the right
        child. A split that sent no training row left has no left child: every
        row goes on to the right child, so the node is left out and its right
        child takes its place (the estimator's missing_child="follow").

        Nodes are numbered 0, 1, ... in pre-order from the root, which comes
        first. Returns how many were added. No recursion, whatever the depth."""
        left, right = tree.children_left, tree.children_right
        feature, threshold = tree.feature, tree.threshold

        def stand_in(node):
            # The node that a row reaching `node` is decided by.
            while left[node] < 0 and right[node] >= 0:
                node = right[node]
            return int(node)

        nodes = self.nodes
        first = len(nodes["nodes_nodeids"])  # this tree's first entry in the lists
        count = 0
        # (node, the list entry of the parent whose branch leads to it, that branch)
        pending = [(stand_in(0), None, None)]
        while pending:
            node, parent_entry, branch = pending.pop()
            if parent_entry is not None:
                nodes[branch][parent_entry] = count
            entry = first + count
            nodes["nodes_treeids"].append(tree_id)
            nodes["nodes_nodeids"].append(count)
            nodes["nodes_missing_value_tracks_true"].append(0)
            if left[node] < 0:
                nodes["nodes_featureids"].append(0)
                nodes["nodes_modes"].append("LEAF")
                nodes["nodes_values"].append(0.0)
                nodes["nodes_truenodeids"].append(0)
                nodes["nodes_falsenodeids"].append(0)
                for column, weight in leaf_outputs(node):
                    self.leaves["treeids"].append(tree_id)
                    self.leaves["nodeids"].append(count)
                    self.leaves["ids"].append(column)
                    self.leaves["weights"].append(weight)
            else:
                nodes["nodes_featureids"].append(int(feature[node]))
                nodes["nodes_modes"].append("BRANCH_LT")
                nodes["nodes_values"].append(float(threshold[node]))  # a float32, exactly
                # Filled in when the children are listed: the left one next.
                nodes["nodes_truenodeids"].append(-1)
                nodes["nodes_falsenodeids"].append(-1)
                pending.append((stand_in(right[node]), entry, "nodes_falsenodeids"))
                pending.append((int(left[node]), entry, "nodes_truenodeids"))
            count += 1
        return count

    def attributes(self):
        attributes = dict(self.nodes)
        for name, values in self.leaves.items():
            attributes["%s_%s" % (self.leaf_prefix, name)] = values
        return attributes


def _class_labels(np, classes):
    """The classifier's label attribute for classes_: ("classlabels_int64s",
    ints) or ("classlabels_strings", strs; bytes decoded as UTF-8)."""
    values = classes.tolist()
    if classes.dtype.kind in "iu":
        if values and not -2 ** 63 <= min(values) <= max(values) < 2 ** 63:
            raise ValueError("to_onnx: ONNX integer labels are int64, and classes_ holds labels "
                             "from %d to %d" % (min(values), max(values)))
        return "classlabels_int64s", values
    if classes.dtype.kind in "US" or (classes.dtype.kind == "O" and all(
            isinstance(label, (str, bytes)) for label in values)):
        try:
            return "classlabels_strings", [label.decode("utf-8") if isinstance(label, bytes)
                                           else label for label in values]
        except UnicodeDecodeError as error:
            raise ValueError("to_onnx: ONNX string labels are UTF-8, and a label of classes_ "
                             "is not (%s)" % (error,))
    raise ValueError(
        "to_onnx: an ONNX classifier's labels are integers or strings, and classes_ holds %s "
        "labels (%s...): fit on integer or string labels to export"
        % (classes.dtype, ", ".join(repr(label) for label in values[:3])))


def _leaf_weights(np, tree):
    """Each node's class shares as float32, such that the first largest of
    them is the class predict gives there. predict takes the argmax in double
    precision, where two shares may differ that round to the same float32:
    the predicted one then gets the next float32 up (less than 1e-7 from its
    share), above every class before it and still at least every class after."""
    weights = tree.proba.astype(np.float32)
    predicted = tree.predicted
    top = weights[np.arange(len(predicted)), predicted]
    before = np.arange(weights.shape[1])[np.newaxis, :] < predicted[:, np.newaxis]
    tied = np.any(before & (weights >= top[:, np.newaxis]), axis=1)
    weights[tied, predicted[tied]] = np.nextafter(top[tied], np.float32(2.0))
    return weights


def _other_label(label):
    """A label that differs from `label`, of its type."""
    if isinstance(label, str):
        return label + "+"
    return label + 1 if label < 2 ** 63 - 1 else label - 1


def _refuse_raising(estimator):
    """A tree whose missing_child is "raise" and that has a split which sent
    no training row left raises for some rows: a model cannot."""
    tree = estimator.tree_
    lone = (tree.children_left < 0) & (tree.children_right >= 0)
    if getattr(estimator, "missing_child", "follow") == "raise" and lone.any():
        raise ValueError(
            "to_onnx: this estimator raises for a row that needs the left child of a split "
            "that sent no training row left (missing_child='raise'), and an ONNX model cannot "
            "raise for a row: set missing_child='follow' to export, which answers as 'raise' "
            "does wherever that gives an answer")


def _model(onnx, helper, nodes, name, inputs, outputs, doc_string):
    graph = helper.make_graph(nodes, name, inputs, outputs)
    model = helper.make_model(graph, producer_name="kavro_tree", producer_version=__version__,
                              doc_string=doc_string,
                              opset_imports=[helper.make_opsetid("", DEFAULT_OPSET),
                                             helper.make_opsetid("ai.onnx.ml", ML_OPSET)])
    onnx.checker.check_model(model)
    return model


def _classifier(np, onnx, estimator, name):
    """The model of a classification tree."""
    from onnx import TensorProto, helper

    label_attribute, labels = _class_labels(np, np.asarray(estimator.classes_))
    n_classes = len(labels)
    n_columns = max(n_classes, 2)
    if n_classes == 1:
        # A second class that no leaf weighs: a runtime's classifier needs two.
        labels = labels + [_other_label(labels[0])]

    tree = estimator.tree_
    weights = _leaf_weights(np, tree)
    if n_classes == 1:
        weights = np.concatenate([weights, np.zeros_like(weights)], axis=1)

    def leaf_outputs(node):
        # Every class's weight, zeros included, so that every class has a score.
        return [(j, float(weights[node, j])) for j in range(n_columns)]

    lists = _TreeLists("class")
    n_nodes = lists.add_tree(tree, 0, leaf_outputs)
    attributes = lists.attributes()
    attributes[label_attribute] = labels
    attributes["post_transform"] = "NONE"

    strings = label_attribute == "classlabels_strings"
    label_type = TensorProto.STRING if strings else TensorProto.INT64
    n_features = int(estimator.n_features_in_)
    inputs = [helper.make_tensor_value_info(_INPUT, TensorProto.FLOAT, [None, n_features])]
    outputs = [helper.make_tensor_value_info(_LABEL, label_type, [None]),
               helper.make_tensor_value_info(_PROBABILITIES, TensorProto.FLOAT,
                                             [None, n_classes])]
    if n_classes > 2:
        nodes = [helper.make_node("TreeEnsembleClassifier", [_INPUT], [_LABEL, _PROBABILITIES],
                                  domain="ai.onnx.ml", name="tree", **attributes)]
    else:
        # With two columns a runtime may read the classifier as a binary one,
        # whose label is not the larger share (onnxruntime's is the second
        # class wherever its score is positive): the label is taken here as
        # the first largest share, by ArgMax, whose ties go to the first.
        scores = _PROBABILITIES if n_classes == 2 else "tree_probabilities"
        nodes = [helper.make_node("TreeEnsembleClassifier", [_INPUT], ["tree_label", scores],
                                  domain="ai.onnx.ml", name="tree", **attributes)]
        if n_classes == 1:
            # The probabilities are the first of the classifier's two columns.
            widths = helper.make_tensor("column_widths", TensorProto.INT64, [2], [1, 1])
            nodes.append(helper.make_node("Constant", [], ["column_widths"],
                                          name="column_widths", value=widths))
            nodes.append(helper.make_node("Split", [scores, "column_widths"],
                                          [_PROBABILITIES, "unweighed_class"],
                                          name="first_column", axis=1))
        own = labels[:n_classes]
        classes = helper.make_tensor("classes", label_type, [n_classes],
                                     [label.encode("utf-8") for label in own] if strings else own)
        nodes.extend([
            helper.make_node("ArgMax", [_PROBABILITIES], ["class_index"], name="largest_share",
                             axis=1, keepdims=0, select_last_index=0),
            helper.make_node("Constant", [], ["classes"], name="classes", value=classes),
            helper.make_node("Gather", ["classes", "class_index"], [_LABEL], name="class_label",
                             axis=0),
        ])
    return _model(onnx, helper, nodes, name, inputs, outputs,
                  "A KavroTreeClassifier of %d nodes, %d classes" % (n_nodes, n_classes))


def _forest(np, onnx, estimator, name):
    """The model of a forest classifier, whose answers are predict_proba's
    and predict's to the bit before the probabilities round to float32.

    predict_proba sums each tree's leaf shares in double precision in tree
    order and divides by the number of trees; predict takes the first
    largest. Trees often tie exactly (shares such as 1/3 and 2/3 summed in
    other orders), and summed in float32, or in another order, such ties
    come out either way. So the runtime's ensemble only finds the leaves:
    one TreeEnsembleRegressor whose target t is tree t's leaf number (exact
    in float32, and each target has one tree, so no runtime's order or
    threads change it); the shares are then gathered from a double table by
    those numbers and added one tree after another, as predict_proba adds
    them."""
    from onnx import TensorProto, helper

    label_attribute, labels = _class_labels(np, np.asarray(estimator.classes_))
    strings = label_attribute == "classlabels_strings"
    label_type = TensorProto.STRING if strings else TensorProto.INT64
    trees = [tree.tree_ for tree in estimator.estimators_]
    n_trees = len(trees)
    n_classes = len(labels)

    lists = _TreeLists("target")
    tables, offsets = [], []
    n_nodes = n_leaves = 0
    for tree_id, tree in enumerate(trees):
        leaves = np.flatnonzero((tree.children_left < 0) & (tree.children_right < 0))
        if len(leaves) > 2 ** 24:
            raise ValueError("to_onnx: a tree of the forest has %d leaves, and a model numbers "
                             "them in float32, exact up to 2**24" % len(leaves))
        number = np.zeros(tree.node_count, dtype=np.int64)
        number[leaves] = np.arange(len(leaves))

        def leaf_outputs(node, tree_id=tree_id, number=number):
            return [(tree_id, float(number[node]))]

        n_nodes += lists.add_tree(tree, tree_id, leaf_outputs)
        tables.append(tree.proba[leaves])
        offsets.append(n_leaves)
        n_leaves += len(leaves)
    attributes = lists.attributes()
    attributes.update(n_targets=n_trees, aggregate_function="SUM", post_transform="NONE")
    table = np.concatenate(tables).astype(np.float64)

    def constant(name, data_type, dims, values):
        return helper.make_node("Constant", [], [name], name=name,
                                value=helper.make_tensor(name, data_type, dims, values))

    n_features = int(estimator.n_features_in_)
    inputs = [helper.make_tensor_value_info(_INPUT, TensorProto.FLOAT, [None, n_features])]
    outputs = [helper.make_tensor_value_info(_LABEL, label_type, [None]),
               helper.make_tensor_value_info(_PROBABILITIES, TensorProto.FLOAT,
                                             [None, n_classes])]
    nodes = [
        helper.make_node("TreeEnsembleRegressor", [_INPUT], ["leaf_numbers"],
                         domain="ai.onnx.ml", name="trees", **attributes),
        helper.make_node("Cast", ["leaf_numbers"], ["tree_leaves"], name="tree_leaves",
                         to=TensorProto.INT64),
        constant("leaf_offsets", TensorProto.INT64, [n_trees], offsets),
        helper.make_node("Add", ["tree_leaves", "leaf_offsets"], ["leaves"], name="leaves"),
        constant("shares", TensorProto.DOUBLE, list(table.shape), table.ravel().tolist()),
    ]
    total = None
    for tree_id in range(n_trees):
        # Tree by tree, so that no more than [N, n_classes] shares are held.
        index, leaf, part = "tree_%d" % tree_id, "leaf_%d" % tree_id, "shares_%d" % tree_id
        nodes.append(constant(index, TensorProto.INT64, [], [tree_id]))
        nodes.append(helper.make_node("Gather", ["leaves", index], [leaf], name=leaf, axis=1))
        nodes.append(helper.make_node("Gather", ["shares", leaf], [part], name=part, axis=0))
        if total is None:
            total = part
        else:
            # One Add per tree, in tree order: the sums are predict_proba's.
            nodes.append(helper.make_node("Add", [total, part], ["sum_%d" % tree_id],
                                          name="sum_%d" % tree_id))
            total = "sum_%d" % tree_id
    classes = helper.make_tensor("classes", label_type, [n_classes],
                                 [label.encode("utf-8") for label in labels] if strings
                                 else labels)
    nodes.extend([
        constant("n_trees", TensorProto.DOUBLE, [], [float(n_trees)]),
        helper.make_node("Div", [total, "n_trees"], ["mean_shares"], name="mean_shares"),
        helper.make_node("Cast", ["mean_shares"], [_PROBABILITIES], name="probabilities",
                         to=TensorProto.FLOAT),
        helper.make_node("ArgMax", ["mean_shares"], ["class_index"], name="largest_share",
                         axis=1, keepdims=0, select_last_index=0),
        helper.make_node("Constant", [], ["classes"], name="classes", value=classes),
        helper.make_node("Gather", ["classes", "class_index"], [_LABEL], name="class_label",
                         axis=0),
    ])
    return _model(onnx, helper, nodes, name, inputs, outputs,
                  "A KavroForestClassifier of %d trees, %d nodes, %d classes"
                  % (n_trees, n_nodes, n_classes))


def _regressor(np, onnx, estimator, name):
    """The model of a regression tree: each leaf's target is its mean."""
    from onnx import TensorProto, helper

    tree = estimator.tree_
    means = tree.mean.astype(np.float32)

    def leaf_outputs(node):
        return [(0, float(means[node]))]

    lists = _TreeLists("target")
    n_nodes = lists.add_tree(tree, 0, leaf_outputs)
    attributes = lists.attributes()
    attributes.update(n_targets=1, aggregate_function="SUM", post_transform="NONE")
    n_features = int(estimator.n_features_in_)
    inputs = [helper.make_tensor_value_info(_INPUT, TensorProto.FLOAT, [None, n_features])]
    outputs = [helper.make_tensor_value_info(_VARIABLE, TensorProto.FLOAT, [None, 1])]
    nodes = [helper.make_node("TreeEnsembleRegressor", [_INPUT], [_VARIABLE],
                              domain="ai.onnx.ml", name="tree", **attributes)]
    return _model(onnx, helper, nodes, name, inputs, outputs,
                  "A KavroTreeRegressor of %d nodes" % n_nodes)


def to_onnx(estimator, name="kavro_tree"):
    """The fitted estimator as an ONNX model (needs the ``onnx`` package).

    Parameters
    ----------
    estimator : KavroTreeClassifier, KavroForestClassifier or KavroTreeRegressor
        A fitted estimator. A classifier's ``classes_`` are integers (int64
        labels) or strings (string labels; bytes are decoded as UTF-8).
    name : str, default "kavro_tree"
        The name of the model's graph.

    Returns
    -------
    onnx.ModelProto
        A model that passes ``onnx.checker.check_model`` (tree ensemble
        operators of the ``ai.onnx.ml`` domain, opset 3), whose input ``X``
        is a float tensor ``[N, n_features_in_]``. A classifier's outputs,
        tree or forest, are ``label`` (``[N]``, int64 or string:
        ``predict``) and ``probabilities`` (``[N, n_classes_]`` float:
        ``predict_proba``, columns as ``classes_``); a tree is one
        ``TreeEnsembleClassifier`` node, a forest one
        ``TreeEnsembleRegressor`` node that finds each row's leaf in every
        tree (tree ids 0, 1, ... in the order of ``estimators_``), then
        standard operators. A regressor is one ``TreeEnsembleRegressor``
        node; its output is ``variable`` (``[N, 1]`` float: ``predict``, as
        a column).

    Raises
    ------
    TypeError
        When the estimator is none of the three above.
    ValueError
        When a classifier has labels that are neither integers nor
        strings, or when a tree's ``missing_child="raise"`` and it has a
        split that sent no training row left (a model cannot raise for a
        row: fit with ``missing_child="follow"``, which gives the same
        answers wherever "raise" gives one).
    ImportError
        When numpy or onnx cannot be imported.

    Notes
    -----
    The model answers as the estimator does for every float32 row: a value
    strictly below a node's threshold (``BRANCH_LT``, float32 thresholds)
    takes the left branch, everything else, NaN included
    (``nodes_missing_value_tracks_true`` 0), the right one. Rows given in
    double precision round to float32 first, as the estimator rounds them.
    A split that sent no training row left is left out, its right child
    in its place: rows below its threshold go on to that child, as with
    the estimator's ``missing_child="follow"``.

    A tree's probabilities are each leaf's class shares as float32 (the
    estimator's are double precision: they differ by less than 1e-7), and
    the label is the first class of the largest share, as ``predict``. Each
    leaf lists the weight of every class, zeros included. With more than
    two classes the label is the classifier's own; with two (or one), for
    which runtimes take other rules (onnxruntime labels the second class
    wherever its score is positive), the model takes it as ``ArgMax`` of
    the probabilities, ties to the first, and ``Gather`` from the labels.

    A forest's trees tie often (shares such as 1/3 and 2/3, summed in
    another order), and a sum in float32, or in a runtime's own order,
    could break such a tie otherwise than ``predict``. So the ensemble
    node gives each tree's leaf number (target t is tree t's leaf, exact
    in float32), the leaves' shares are gathered from a double table and
    added tree after tree, then divided by the number of trees, as
    ``predict_proba`` does in double precision: the label (``ArgMax``,
    ties to the first class) is ``predict``'s and the probabilities are
    ``predict_proba``'s rounded to float32.

    A regressor's leaf gives its mean target rounded to float32 (the
    runtime computes in float32): within a relative 6e-8 of ``predict``.
    """
    np = require("numpy", "kavro_tree.to_onnx")
    try:
        import onnx
    except ImportError as error:
        raise ImportError("kavro_tree.to_onnx needs the onnx package, which cannot be imported "
                          "here (%s): install it, e.g. Debian's python3-onnx or 'pip install "
                          "onnx'" % (error,))
    from sklearn.utils.validation import check_is_fitted
    from ._estimator import KavroTreeClassifier
    from ._forest import KavroForestClassifier
    from ._regressor import KavroTreeRegressor

    if isinstance(estimator, KavroTreeClassifier):
        check_is_fitted(estimator, "tree_")
        _refuse_raising(estimator)
        return _classifier(np, onnx, estimator, name)
    if isinstance(estimator, KavroForestClassifier):
        check_is_fitted(estimator, "_forest")
        return _forest(np, onnx, estimator, name)
    if isinstance(estimator, KavroTreeRegressor):
        check_is_fitted(estimator, "tree_")
        _refuse_raising(estimator)
        return _regressor(np, onnx, estimator, name)
    raise TypeError("to_onnx: expected a fitted kavro_tree.KavroTreeClassifier, "
                    "KavroForestClassifier or KavroTreeRegressor (the estimators it exports), "
                    "not %r" % type(estimator).__name__)
