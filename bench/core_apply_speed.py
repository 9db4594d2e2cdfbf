"""How long kavro_tree._core's walks take beside the class's predict, on the
same tree.

    PYTHONPATH=BUILD/python3.11:python python3 bench/core_apply_speed.py [--shape 500000x20x5]
        [--depth 0] [--repeats 7]

One fit of the class (unlimited by default) on compare_sklearn.py's synthetic
float32 rows; the same tree read natively from the class's state
(`tree_from_class_state`) and grown by `_core.grow(class_rules=True)`; then,
repeated and alternated, the class's predict of the training rows, `apply`
and `decision_path` of the same rows on the first call's tree (its packed
links already made) and `apply` on a fresh tree each time (their making
included). Medians in milliseconds, and apply / predict.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
from kavro_decision_tree import KavroDecisionTree  # noqa: E402
from kavro_tree import _core  # noqa: E402

from compare_sklearn import synthetic  # noqa: E402


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else 0.5 * (values[middle - 1] + values[middle])


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shape", default="500000x20x5", help="rows x features x classes")
    parser.add_argument("--depth", type=int, default=0, help="the class's max_depth (0: no limit)")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    n, f, c = (int(part) for part in args.shape.split("x"))
    x, y = synthetic(n, f, c)

    model = KavroDecisionTree(args.depth)
    fit_seconds, _ = timed(lambda: model.fit(x, y))
    state = model.__reduce__()[2]
    decode_seconds, tree = timed(lambda: _core.tree_from_class_state(state))
    grow_seconds, grown = timed(lambda: _core.grow(x, y, c, max_depth=args.depth, class_rules=True))
    for column in ("children_left", "children_right", "feature", "threshold"):
        assert bytes(memoryview(getattr(grown, column))) == bytes(memoryview(getattr(tree, column)))
    labels = np.asarray(tree.label)
    assert np.array_equal(labels[np.asarray(tree.apply(x))], np.asarray(model.predict(x)))
    print("%d x %d, %d classes, max_depth %d: %d nodes, deepest node at depth %d"
          % (n, f, c, args.depth, tree.node_count, tree.max_depth))
    print("fit %.0f ms; tree_from_class_state %.1f ms; grow (class rules, with counts) %.0f ms"
          % (1e3 * fit_seconds, 1e3 * decode_seconds, 1e3 * grow_seconds))

    times = {"predict": [], "apply": [], "apply, fresh tree": [], "decision_path": []}
    for _ in range(args.repeats):
        times["predict"].append(timed(lambda: model.predict(x))[0])
        times["apply"].append(timed(lambda: tree.apply(x))[0])
        fresh = _core.tree_from_class_state(state)
        times["apply, fresh tree"].append(timed(lambda: fresh.apply(x))[0])
        times["decision_path"].append(timed(lambda: tree.decision_path(x))[0])
    for name in ("predict", "apply", "apply, fresh tree", "decision_path"):
        print("%-18s median %8.1f ms  (min %.1f, max %.1f)" % (
            name, 1e3 * median(times[name]), 1e3 * min(times[name]), 1e3 * max(times[name])))
    print("apply / predict: %.2f; apply on a fresh tree / predict: %.2f" % (
        median(times["apply"]) / median(times["predict"]),
        median(times["apply, fresh tree"]) / median(times["predict"])))


if __name__ == "__main__":
    main()
