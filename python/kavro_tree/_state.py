"""Reading and rewriting the saved state of a KavroDecisionTree.

The state (docs/dev/state_format.md) is a 24-byte header and one 29-byte
record per node, in pre-order: a node, its left subtree, its right subtree.
Nothing here ever sees bytes that the class's own loader has not accepted:
`checked_state` loads them into a fresh model first and hands back the bytes
that model saves, which are the same bytes.

From the records, `decode` derives the node arrays of the tree view. A node's
left child, when it has one, is the next record. Its right child follows the
left subtree, so it is found by level: every node of the left subtree lies at
least two levels below the parent (the left child itself being the only one
level down), so among the nodes one level below the parent, in pre-order, the
right child is the one right after the left child. A stable sort of the nodes
by depth lines each level up in pre-order; that makes the right children a
table lookup instead of a walk with a stack. The plain walk (`decode_plain`)
is the reference the tests hold it to.
"""

import struct
from array import array

from kavro_decision_tree import KavroDecisionTree

from ._compat import PY2

MAGIC = b"\x89KDT"
HEADER = struct.Struct("<4sIQQ")
RECORD = struct.Struct("<BfQfQi")  # flags, gini, depth, split_value, split_index, target
HEADER_SIZE = HEADER.size  # 24
RECORD_SIZE = RECORD.size  # 29

HAS_TARGET = 1
HAS_LEFT = 2
HAS_RIGHT = 4

# scikit-learn's markers for "no child" and "no feature/threshold" at a leaf.
TREE_LEAF = -1
TREE_UNDEFINED = -2
# The label of an inner node: outside the int32 range, so never a real label.
NO_LABEL = -(2 ** 31) - 1

# Array typecodes of the plain path: 64-bit signed integers and doubles.
INT64 = "l" if PY2 else "q"
FLOAT64 = "d"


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


def read_header(state):
    """(max_depth, node_count) of a checked state; ValueError when the model it
    comes from has no tree."""
    _, _, max_depth, node_count = HEADER.unpack_from(state, 0)
    if node_count == 1 and bytearray(state[HEADER_SIZE:HEADER_SIZE + 1])[0] == 0:
        raise ValueError(
            "the model is not trained: call fit(x, y) on it before reading its tree")
    return max_depth, node_count


def decode(state, np):
    """The node arrays of a checked, trained state, as a dict of numpy arrays."""
    max_depth, n = read_header(state)
    records = np.frombuffer(state, dtype=record_dtype(np), count=n, offset=HEADER_SIZE)
    flags = records["flags"]
    index = np.arange(n, dtype=np.int64)
    is_leaf = (flags & HAS_TARGET) != 0
    has_left = (flags & HAS_LEFT) != 0
    # Inner nodes always have a right child; a leaf has none.
    has_right = ~is_leaf

    # Structural depth, the root at 0: the stored depth counts the root as 1,
    # and the leaf that ends a split sending nothing left is stored at the
    # depth limit, however far below its parent that is.
    depth = records["depth"].astype(np.int64) - 1
    chain_end = np.flatnonzero(has_right & ~has_left) + 1
    depth[chain_end] = depth[chain_end - 1] + 1

    children_left = np.where(has_left, index + 1, TREE_LEAF)
    children_right = np.full(n, TREE_LEAF, dtype=np.int64)
    children_right[chain_end - 1] = chain_end
    both = np.flatnonzero(has_left & has_right)
    if both.size:
        # Radix sort when the depths fit 16 bits; a stable sort keeps pre-order.
        key = depth.astype(np.uint16) if depth.max() < 2 ** 16 else depth
        by_level = np.argsort(key, kind="stable")
        rank = np.empty(n, dtype=np.int64)
        rank[by_level] = index
        children_right[both] = by_level[rank[both + 1] + 1]

    feature = np.where(is_leaf, TREE_UNDEFINED, records["split_index"].astype(np.int64))
    # A signalling NaN (a threshold is a training value, any bits at all) widens
    # to the quiet NaN of the same sign and payload, as the plain path's
    # struct does; the cast flags it as invalid, which np.seterr(all="raise")
    # would turn into an exception.
    with np.errstate(invalid="ignore"):
        split_value = records["split_value"].astype(np.float64)
        impurity = records["gini"].astype(np.float64)
    threshold = np.where(is_leaf, float(TREE_UNDEFINED), split_value)
    label = np.where(is_leaf, records["target"].astype(np.int64), NO_LABEL)
    return {
        "children_left": children_left,
        "children_right": children_right,
        "feature": feature,
        "threshold": threshold,
        "impurity": impurity,
        "depth": depth,
        "label": label,
        "is_leaf": is_leaf.copy(),
        "depth_limit": max_depth,
    }


def decode_plain(state):
    """The node arrays of a checked, trained state, as `array.array`s, by one
    walk over the records with an explicit stack (no numpy needed)."""
    max_depth, n = read_header(state)
    children_left = array(INT64, [TREE_LEAF]) * n
    children_right = array(INT64, [TREE_LEAF]) * n
    feature = array(INT64, [TREE_UNDEFINED]) * n
    threshold = array(FLOAT64, [float(TREE_UNDEFINED)]) * n
    impurity = array(FLOAT64, [0.0]) * n
    depth = array(INT64, [0]) * n
    label = array(INT64, [NO_LABEL]) * n
    is_leaf = array("B", [0]) * n
    # Slots still waiting for their node: (parent, is_left). The left child is
    # pushed last, so it is the next record.
    waiting = []
    unpack = RECORD.unpack_from
    for i in range(n):
        flags, gini, _, split_value, split_index, target = unpack(
            state, HEADER_SIZE + i * RECORD_SIZE)
        if i:
            parent, is_left = waiting.pop()
            (children_left if is_left else children_right)[parent] = i
            depth[i] = depth[parent] + 1
        impurity[i] = gini
        if flags & HAS_TARGET:
            is_leaf[i] = 1
            label[i] = target
        else:
            feature[i] = split_index
            threshold[i] = split_value
            waiting.append((i, False))
            if flags & HAS_LEFT:
                waiting.append((i, True))
    return {
        "children_left": children_left,
        "children_right": children_right,
        "feature": feature,
        "threshold": threshold,
        "impurity": impurity,
        "depth": depth,
        "label": label,
        "is_leaf": is_leaf,
        "depth_limit": max_depth,
    }


def record_dtype(np):
    """One node record as a packed numpy structure."""
    return np.dtype([("flags", "u1"), ("gini", "<f4"), ("depth", "<u8"),
                     ("split_value", "<f4"), ("split_index", "<u8"), ("target", "<i4")])


def relabelled_state(state, leaf_targets=None, follow=False, np=None):
    """A copy of a checked state with other labels or other routes, for the
    class's `predict` to answer another question in one walk.

    `leaf_targets`: the new target of every leaf, in pre-order (None keeps
    them). Labelling each leaf with its own index makes `predict` say which
    leaf a row reaches. `follow`: every node without a left child gets the
    threshold -inf; nothing is strictly below it, so every row goes on to the
    right child (the child the node has), where the class would stop with its
    error. With `np` the records are rewritten as one array, else one by one."""
    _, n = read_header(state)
    if np is not None:
        records = np.frombuffer(state, dtype=record_dtype(np), count=n,
                                offset=HEADER_SIZE).copy()
        if leaf_targets is not None:
            records["target"][(records["flags"] & HAS_TARGET) != 0] = leaf_targets
        if follow:
            no_left = (records["flags"] & (HAS_TARGET | HAS_LEFT)) == 0
            records["split_value"][no_left] = -np.inf
        return bytes(state[:HEADER_SIZE]) + records.tobytes()
    relabelled = bytearray(state)
    targets = iter(leaf_targets) if leaf_targets is not None else None
    for i in range(n):
        at = HEADER_SIZE + i * RECORD_SIZE
        flags = relabelled[at]
        if flags & HAS_TARGET:
            if targets is not None:
                struct.pack_into("<i", relabelled, at + 25, next(targets))
        elif follow and not flags & HAS_LEFT:
            struct.pack_into("<f", relabelled, at + 13, float("-inf"))
    return relabelled
