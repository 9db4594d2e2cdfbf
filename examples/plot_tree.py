"""Trains a KavroDecisionTree on the bundled wine data and shows the tree: the
text dump on standard output and, when asked, a picture in a PNG file.

    PYTHONPATH=build/python3.11:python /usr/bin/python3 examples/plot_tree.py
        [--max-depth N] [--png FILE | --update-picture]

The tree is trained on all 178 rows at max_depth 4 (the root at depth 1), and
each node shows how many training rows of each class reached it. --png FILE
writes the picture to FILE; --update-picture redraws examples/tree.png, the
picture kept with the sources. The text dump works under Python 2.7 and 3;
the picture needs matplotlib: /usr/bin/python3 is Debian's Python 3, which has
it with python3-matplotlib (a bare `python3` may be another one, such as
pyenv's, without it).
"""

from __future__ import division, print_function

import argparse
import os
import sys

import kavro_decision_tree
import kavro_tree

from train import DATASETS, UsageError, checked_max_depth, fail, interpreter, load_csv

HERE = os.path.dirname(os.path.abspath(__file__))
# The picture kept with the sources, redrawn only by --update-picture.
TRACKED_PICTURE = os.path.join(HERE, "tree.png")

# The wine data's columns, in order (examples/data/README.md).
FEATURE_NAMES = [
    "alcohol", "malic_acid", "ash", "alcalinity_of_ash", "magnesium", "total_phenols",
    "flavanoids", "nonflavanoid_phenols", "proanthocyanins", "color_intensity", "hue",
    "od280/od315", "proline",
]


def class_names(path):
    """The names of labels 0, 1, ... from the header line "rows,features,name0,name1,..."."""
    with open(path) as lines:
        return lines.readline().strip().split(",")[2:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=interpreter())
    parser.add_argument("--max-depth", type=int, default=4,
                        help="depth limit of the tree, the root being depth 1 (default 4)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--png", metavar="FILE",
                       help="write the picture to FILE (default: no picture)")
    where.add_argument("--update-picture", action="store_true",
                       help="redraw examples/tree.png, the picture kept with the sources")
    args = parser.parse_args()
    picture = TRACKED_PICTURE if args.update_picture else args.png
    try:
        checked_max_depth(args.max_depth)
    except UsageError as error:
        fail(str(error))

    path = DATASETS["wine"]
    x, y = load_csv(path)
    model = kavro_decision_tree.KavroDecisionTree(args.max_depth)
    model.fit(x, y)
    tree = kavro_tree.Tree(model).with_statistics(x, y)
    names = dict(feature_names=FEATURE_NAMES, class_names=class_names(path))

    print(kavro_tree.export_text(tree, **names), end="")
    if picture is None:
        print("no picture: --png FILE writes one", file=sys.stderr)
        return 0

    try:
        import matplotlib
    except ImportError:
        if sys.version_info[0] == 2:
            print("no picture: it needs matplotlib, which this Python 2.7 lacks (the last "
                  "matplotlib for 2.7 is 2.2, from pip: Debian has none for Python 2); or run "
                  "this under Python 3 with Debian's python3-matplotlib", file=sys.stderr)
        else:
            print("no picture: it needs matplotlib, which %s lacks (Debian: "
                  "python3-matplotlib, for /usr/bin/python3)" % sys.executable, file=sys.stderr)
        return 1
    matplotlib.use("Agg")  # a file, no window
    import matplotlib.pyplot as pyplot

    leaves = tree.n_leaves
    figure = pyplot.figure(figsize=(max(6.0, 1.6 * leaves), 1.3 * (tree.max_depth + 1)))
    axes = figure.add_axes([0.0, 0.0, 1.0, 1.0])
    kavro_tree.plot_tree(tree, ax=axes, **names)
    # The boxes give counts in ascending label order; say which order that is.
    axes.text(0.005, 0.99, "counts: [%s]\nleft (yes): value < threshold"
              % ", ".join(names["class_names"]), transform=axes.transAxes, ha="left", va="top",
              fontsize=9, color="0.3")
    figure.savefig(picture, dpi=100)
    print("picture: %s" % picture, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
