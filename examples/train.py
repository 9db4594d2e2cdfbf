"""Trains a KavroDecisionTree on a bundled dataset and measures it on a held-out part.

    PYTHONPATH=build/python3.11 /usr/bin/python3 examples/train.py
        [--data digits|wine|iris|breast_cancer|FILE.csv] [--max-depth N] [--seed N]

Runs under Python 2.7 and Python 3 alike, with the same split of the rows, so
both print the same figures (times aside). Name the interpreter whose module
the build made (build/python<version>/): /usr/bin/python3 is Debian's Python 3
(a bare `python3` may be another one, such as pyenv's), and Python 2.7 is the
python2.7 the build found (e.g. pyenv's versions/2.7.18/bin/python2.7) with
build/python2.7 on PYTHONPATH. scripts/example.sh picks both for you.

Loads the CSV (feature values, then the integer label, on each line; a line that
does not parse as numbers is a header and is skipped), shuffles the rows with a
fixed seed, holds out a quarter of them, trains on the rest, predicts the
held-out rows and prints the accuracy and the times of fit and predict.
"""

from __future__ import division, print_function

import argparse
import os
import random
import sys
import time

import kavro_decision_tree

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
# Every bundled dataset (data/README.md), by name.
DATASETS = {
    "breast_cancer": os.path.join(DATA_DIR, "breast_cancer.csv"),
    "digits": os.path.join(DATA_DIR, "digits.csv"),
    "iris": os.path.join(DATA_DIR, "iris.csv"),
    "wine": os.path.join(DATA_DIR, "wine_data.csv"),
}
# The class counts levels in 64 bits.
MAX_DEPTH_LIMIT = 2 ** 64 - 1


class UsageError(Exception):
    """A bad option or data file: said in one line, without a traceback."""


def fail(message):
    """Ends the program with `message` as one line on standard error."""
    sys.stderr.write("%s: %s\n" % (os.path.basename(sys.argv[0]), message))
    sys.exit(2)


def interpreter():
    """Which interpreter runs this, for the usage text."""
    return "Running under %s (Python %d.%d)." % ((sys.executable,) + tuple(sys.version_info[:2]))


def data_path(name):
    """The file of a bundled dataset's name, or `name` itself when it is a file."""
    if name in DATASETS:
        return DATASETS[name]
    if os.path.isfile(name):
        return name
    raise UsageError("--data %s: no bundled dataset of that name (%s) and no such file"
                     % (name, ", ".join(sorted(DATASETS))))


def read_data(path):
    """load_csv, with what goes wrong as a UsageError."""
    try:
        return load_csv(path)
    except (IOError, OSError) as error:  # Python 2's IOError is no OSError
        raise UsageError("cannot read %s: %s" % (path, error.strerror or error))
    except ValueError as error:
        raise UsageError(str(error))


def checked_max_depth(value):
    if not 0 <= value <= MAX_DEPTH_LIMIT:
        raise UsageError("--max-depth %d: it is 0 (no limit) or a number of levels up to %d"
                         % (value, MAX_DEPTH_LIMIT))
    return value
HELD_OUT = 0.25


def load_csv(path):
    """(rows, labels): the feature values of every data line and its last column."""
    rows, labels = [], []
    with open(path) as lines:
        for number, line in enumerate(lines, 1):
            fields = line.strip().split(",")
            if fields == [""]:
                continue
            try:
                values = [float(field) for field in fields]
            except ValueError:
                if rows:
                    raise ValueError("%s:%d: not a row of numbers" % (path, number))
                if number > 1:
                    raise ValueError("%s:%d: not a row of numbers (only the first line may be "
                                     "a header)" % (path, number))
                continue  # the header
            rows.append(values[:-1])
            labels.append(int(values[-1]))
    if not rows:
        raise ValueError("%s: no data rows" % path)
    return rows, labels


def shuffled(n, seed):
    """0 .. n-1 in an order fixed by `seed`, the same in Python 2 and 3 (their
    random.shuffle differ; random() does not)."""
    order = list(range(n))
    rng = random.Random(seed)
    for i in reversed(range(1, n)):
        j = int(rng.random() * (i + 1))
        order[i], order[j] = order[j], order[i]
    return order


def accuracy(predicted, expected):
    right = sum(1 for p, e in zip(predicted, expected) if p == e)
    return right, float(right) / len(expected)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=interpreter())
    parser.add_argument("--data", default="digits",
                        help="digits (default), wine, iris, breast_cancer, or the path of a "
                             "CSV file")
    parser.add_argument("--max-depth", type=int, default=0,
                        help="depth limit of the tree, the root being depth 1 (default 0: none)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the shuffle (default 0)")
    args = parser.parse_args()
    try:
        checked_max_depth(args.max_depth)
        path = data_path(args.data)
        rows, labels = read_data(path)
    except UsageError as error:
        fail(str(error))
    order = shuffled(len(rows), args.seed)
    n_test = int(len(rows) * HELD_OUT + 0.5)  # halves round up, in Python 2 and 3 alike
    test, train = order[:n_test], order[n_test:]
    x_train = [rows[i] for i in train]
    y_train = [labels[i] for i in train]
    x_test = [rows[i] for i in test]
    y_test = [labels[i] for i in test]

    if args.data in DATASETS:
        shown = "%s (examples/data/%s)" % (args.data, os.path.basename(path))
    else:
        shown = path
    print("python:        %d.%d" % sys.version_info[:2])
    print("data:          %s" % shown)
    print("rows:          %d (%d to train, %d held out)" % (len(rows), len(train), len(test)))
    print("features:      %d" % len(rows[0]))
    print("classes:       %d" % len(set(labels)))
    print("max_depth:     %d%s" % (args.max_depth, " (no limit)" if args.max_depth == 0 else ""))

    model = kavro_decision_tree.KavroDecisionTree(args.max_depth)
    start = time.time()
    model.fit(x_train, y_train)
    fit_seconds = time.time() - start

    start = time.time()
    try:
        predicted = model.predict(x_test)
        unlabelled = 0
    except ValueError as error:
        # A row can take a branch the training rows never took ("Expected a left
        # child node!"): label the rows one by one and count those as wrong.
        print("predict:       %s; labelling the rows one by one" % error)
        predicted, unlabelled = [], 0
        for row in x_test:
            try:
                predicted.extend(model.predict([row]))
            except ValueError:
                predicted.append(None)
                unlabelled += 1
    predict_seconds = time.time() - start

    right, share = accuracy(predicted, y_test)
    print("accuracy:      %.4f (%d of %d held-out rows%s)" % (
        share, right, len(y_test),
        ", %d without a label" % unlabelled if unlabelled else ""))
    train_right, train_share = accuracy(model.predict(x_train), y_train)
    print("on training:   %.4f (%d of %d)" % (train_share, train_right, len(y_train)))
    print("fit time:      %.3f s" % fit_seconds)
    print("predict time:  %.3f s" % predict_seconds)


if __name__ == "__main__":
    main()
