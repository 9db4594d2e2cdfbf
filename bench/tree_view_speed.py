"""How long the tree view of kavro_tree takes beside the class's own calls.

    PYTHONPATH=BUILD/python3.11:python python3 bench/tree_view_speed.py [--shape 500000x20x5]
        [--depths 8,0] [--repeats 5] [--plain]
    PYTHONPATH=BUILD/python2.7:python python2.7 bench/tree_view_speed.py --shape 100000x20x5

Per depth: one fit of the class (its time is the yardstick of `statistics`),
then, repeated and alternated, the class's predict of the training rows, the
view's decode (`Tree(model)`), `apply`, `predict`, `statistics` and
`decision_path` of the same rows. Medians in milliseconds, and the ratios the
package is held to: apply / predict and statistics / fit.

With numpy (Python 3) the rows are the float32 array of compare_sklearn.py's
synthetic data; `--plain` forces the view's path without numpy (array.array)
on the same data as lists. Without numpy (Python 2 here) the rows are lists of
a simple generator's floats.
"""
import argparse
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import kavro_tree  # noqa: E402
from kavro_decision_tree import KavroDecisionTree  # noqa: E402
from kavro_tree import _tree  # noqa: E402

try:
    import numpy as np
except ImportError:
    np = None


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else 0.5 * (values[middle - 1] + values[middle])


def timed(call):
    start = time.time()
    result = call()
    return time.time() - start, result


def plain_data(n, f, c, seed=1):
    rng = random.Random(seed)
    weights = [[rng.randint(-8, 7) for _ in range(f)] for _ in range(c)]
    x, y = [], []
    for _ in range(n):
        row = [rng.random() for _ in range(f)]
        scores = [sum(w * (v - 0.5) for w, v in zip(ws, row)) for ws in weights]
        label = scores.index(max(scores))
        if rng.random() < 0.1:
            label = rng.randrange(c)
        x.append(row)
        y.append(label)
    return x, y


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shape", default="500000x20x5")
    parser.add_argument("--depths", default="8,0")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--plain", action="store_true",
                        help="the view's path without numpy, on lists")
    args = parser.parse_args()
    n, f, c = [int(v) for v in args.shape.split("x")]
    if np is not None:
        from compare_sklearn import synthetic
        x, y = synthetic(n, f, c)
        if args.plain:
            x, y = x.tolist(), y.tolist()
            _tree.numpy_or_none = lambda: None
    else:
        x, y = plain_data(n, f, c)
    path = "numpy" if np is not None and not args.plain else "plain (array.array)"
    print("python %d.%d, %s rows %s, view path: %s" % (
        sys.version_info[0], sys.version_info[1], type(x).__name__, args.shape, path))
    for depth in [int(d) for d in args.depths.split(",")]:
        model = KavroDecisionTree(depth)
        fit_seconds, _ = timed(lambda: model.fit(x, y))
        tree = kavro_tree.Tree(model)
        times = dict((name, []) for name in
                     ("predict", "decode", "apply", "tree.predict", "statistics", "decision_path"))
        for _ in range(args.repeats):
            times["predict"].append(timed(lambda: model.predict(x))[0])
            times["decode"].append(timed(lambda: kavro_tree.Tree(model))[0])
            times["apply"].append(timed(lambda: tree.apply(x))[0])
            times["tree.predict"].append(timed(lambda: tree.predict(x))[0])
            times["statistics"].append(timed(lambda: tree.statistics(x, y))[0])
            times["decision_path"].append(timed(lambda: tree.decision_path(x))[0])
        ms = dict((name, 1000 * median(values)) for name, values in times.items())
        print("max_depth %d: %d nodes, depth %d; fit %.0f ms" % (
            depth, tree.node_count, tree.max_depth, 1000 * fit_seconds))
        for name in ("predict", "decode", "apply", "tree.predict", "statistics", "decision_path"):
            print("  %-14s %9.1f ms" % (name, ms[name]))
        print("  apply / predict      %.2f" % (ms["apply"] / ms["predict"]))
        print("  statistics / fit     %.3f" % (ms["statistics"] / (1000 * fit_seconds)))


if __name__ == "__main__":
    main()
