"""The node arrays of a KavroDecisionTree, read from its saved state.

The native module decodes the state (`_core.tree_from_class_state`, which
checks it as the class's loader does); this module only turns the native
tree's columns into the tree view's arrays: numpy arrays, or `array.array`s
where numpy is missing. Nothing here ever sees bytes that the class's own
loader has not accepted: `checked_state` loads them into a fresh model first
and hands back the bytes that model saves, which are the same bytes.
"""

from array import array

from kavro_decision_tree import KavroDecisionTree

from ._compat import PY2, core_module

# scikit-learn's markers for "no child" and "no feature/threshold" at a leaf.
TREE_LEAF = -1
TREE_UNDEFINED = -2
# The label of an inner node: outside the int32 range, so never a real label.
NO_LABEL = -(2 ** 31) - 1

# Array typecodes of the plain path: 64-bit signed integers and doubles.
INT64 = "l" if PY2 else "q"
FLOAT64 = "d"

_NOT_TRAINED = "the model is not trained: call fit(x, y) on it before reading its tree"


def saved_state(model):
    """The state of a KavroDecisionTree, as it saves it for pickling."""
    if not isinstance(model, KavroDecisionTree):
        raise TypeError("expected a kavro_decision_tree.KavroDecisionTree or a kavro_tree.Tree, "
                        "not %r" % type(model).__name__)
    return model.__reduce__()[2]


def checked_state(data):
    """`data` checked by the class's own loader: the bytes of the model it loads
    into, or the loader's exception (ValueError for bytes that are no state,
    TypeError for objects that are no bytes)."""
    model = KavroDecisionTree(0)
    model.__setstate__(data)
    return saved_state(model)


def core_tree(state):
    """The native tree of a checked state; ValueError when the model it comes
    from has no tree."""
    core = core_module()
    untrained = False
    try:
        return core.tree_from_class_state(bytes(state))
    except ValueError as error:
        # The class's loader accepted the state: only a model that was never
        # trained has no tree in it.
        if "never trained" not in str(error):
            raise
        untrained = True
    if untrained:  # raised here, not in the handler: no chained traceback
        raise ValueError(_NOT_TRAINED)


def node_arrays(tree, np):
    """The tree view's arrays of a native tree of a class model, as numpy
    arrays (read-only) with `np`, else as `array.array`s; and "depth_limit"."""
    if np is not None:
        return _arrays_numpy(tree, np)
    return _arrays_plain(tree)


def _ints(np, column):
    """An int64 column as numpy's own int64 (a view, no copy): the buffer's
    "q" items would make numpy's long long, which prints its dtype."""
    return np.asarray(column).view(np.int64)


def _arrays_numpy(tree, np):
    children_left = _ints(np, tree.children_left)
    children_right = _ints(np, tree.children_right)
    is_leaf = (children_left < 0) & (children_right < 0)
    # A signalling NaN (a threshold is a training value, any bits at all) widens
    # to the quiet NaN of the same sign and payload, as the plain path's
    # conversion does; the cast flags it as invalid, which
    # np.seterr(all="raise") would turn into an exception.
    with np.errstate(invalid="ignore"):
        threshold = np.asarray(tree.threshold).astype(np.float64)
        impurity = np.asarray(tree.split_cost).astype(np.float64)
    arrays = {
        "children_left": children_left,
        "children_right": children_right,
        "feature": _ints(np, tree.feature),
        "threshold": threshold,
        "impurity": impurity,
        "depth": _structural_depth_numpy(np, _ints(np, tree.depth), children_left,
                                         children_right),
        "label": np.where(is_leaf, np.asarray(tree.label).astype(np.int64), NO_LABEL),
        "is_leaf": is_leaf,
    }
    for value in arrays.values():
        value.flags.writeable = False
    arrays["depth_limit"] = int(tree.params["max_depth"])
    return arrays


def _structural_depth_numpy(np, level, children_left, children_right):
    """Each node's distance from the root. The native column holds the level
    growth gave each node, less one; the leaf that ends a split sending
    nothing left is made at the depth limit's level, however far below its
    parent that is. Its distance is its parent's plus one, and it is a leaf,
    so nothing below it moves."""
    lone = np.flatnonzero((children_left < 0) & (children_right >= 0))
    if not lone.size:
        return level
    depth = level.copy()
    depth[children_right[lone]] = depth[lone] + 1
    return depth


def _plain(column, typecode):
    plain = array(typecode)
    data = memoryview(column).tobytes()
    if PY2:
        plain.fromstring(data)
    else:
        plain.frombytes(data)
    return plain


def _arrays_plain(tree):
    children_left = _plain(tree.children_left, INT64)
    children_right = _plain(tree.children_right, INT64)
    n = len(children_left)
    is_leaf = array("B", [int(children_left[i] < 0 and children_right[i] < 0) for i in range(n)])
    depth = _plain(tree.depth, INT64)
    for node in range(n):
        child = children_right[node]
        if children_left[node] < 0 and child >= 0:
            depth[child] = depth[node] + 1
    label = _plain(tree.label, "i")
    return {
        "children_left": children_left,
        "children_right": children_right,
        "feature": _plain(tree.feature, INT64),
        "threshold": array(FLOAT64, _plain(tree.threshold, "f")),
        "impurity": array(FLOAT64, _plain(tree.split_cost, "f")),
        "depth": depth,
        "label": array(INT64, [label[i] if is_leaf[i] else NO_LABEL for i in range(n)]),
        "is_leaf": is_leaf,
        "depth_limit": int(tree.params["max_depth"]),
    }
