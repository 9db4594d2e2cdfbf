"""Trees for the kavro_tree suites: awkward training sets grown by the class,
hand-built states, and the plain walk every fast path is held to."""

import os
import random
import struct

from suite_helpers import outcome, trained  # noqa: F401  (the suites take them from here)

NAN = float("nan")
INF = float("inf")
# Few distinct values, so that ties and repeated thresholds are common, and
# every awkward float: both zeros, both infinities, NaN, a subnormal, the
# largest float32.
VALUES = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, INF, -INF, NAN, 1e-45, 3.4e38, 2.5, 1.0]
LABEL_SETS = [
    [0, 1],
    [3, 3, 3, 7],  # a majority: pure nodes that still split, missing left children
    [-2 ** 31, 2 ** 31 - 1, 0],
    [-1, 1, 2, 5, 9],
]


def grown_cases(seed=20261215, count=120):
    """(name, max_depth, rows, labels, probe rows) of many small training sets."""
    rng = random.Random(seed)
    cases = []
    for number in range(count):
        n_features = rng.randint(1, 4)
        n_rows = rng.randint(1, 60)
        labels_from = LABEL_SETS[number % len(LABEL_SETS)]
        rows = [[rng.choice(VALUES) for _ in range(n_features)] for _ in range(n_rows)]
        labels = [rng.choice(labels_from) for _ in range(n_rows)]
        probe = [[rng.choice(VALUES) for _ in range(n_features)] for _ in range(40)]
        max_depth = rng.choice([0, 0, 1, 2, 3, 5])
        cases.append(("case %d (depth %d, %d x %d)" % (number, max_depth, n_rows, n_features),
                      max_depth, rows, labels, probe))
    return cases


DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "data")


def load_dataset(name):
    """(X float64, y int64) of a bundled dataset (examples/data/README.md)."""
    import numpy as np
    rows = []
    with open(os.path.join(DATA_DIR, name + ".csv")) as lines:
        for line in lines:
            try:
                rows.append([float(v) for v in line.split(",")])
            except ValueError:  # the header
                continue
    data = np.array(rows)
    return data[:, :-1], data[:, -1].astype(np.int64)




def plain_walk(tree, row, follow=False):
    """The leaf a row ends in, walked node by node over the view's arrays:
    ('leaf', index), ('missing', None) or ('short', feature)."""
    node = 0
    while not tree.is_leaf[node]:
        feature = int(tree.feature[node])
        if feature >= len(row):
            return ("short", feature)
        # The class reads every value as float32.
        value = struct.unpack("<f", struct.pack("<f", row[feature]))[0]
        if value < tree.threshold[node]:
            child = tree.children_left[node]
            if child < 0:
                if not follow:
                    return ("missing", None)
                child = tree.children_right[node]
        else:
            child = tree.children_right[node]
        node = int(child)
    return ("leaf", node)


# -- hand-built states ------------------------------------------------------

HEADER = struct.Struct("<4sIQQ")
RECORD = struct.Struct("<BfQfQi")


def state_bytes(max_depth, records):
    """A state of records (flags, gini, depth, split_value, split_index, target)."""
    return HEADER.pack(b"\x89KDT", 1, max_depth, len(records)) + b"".join(
        RECORD.pack(*record) for record in records)


def chain_state(levels):
    """A tree that goes `levels` levels deep along its right children: at level
    d (the root at 1) the node tests feature 0 against d; its left child is a
    leaf labelled d, its right child the next level; the last right child is a
    leaf labelled -1."""
    records = []
    for level in range(1, levels + 1):
        records.append((6, 0.25, level, float(level), 0, 0))
        records.append((1, 0.0, level + 1, 0.0, 0, level))
    records.append((1, 0.0, levels + 1, 0.0, 0, -1))
    return state_bytes(0, records)
