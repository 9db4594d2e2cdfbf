"""Trains a KavroDecisionTree on a bundled dataset and measures it on a held-out part.

    PYTHONPATH=build/python3.11 python3 examples/train.py [--data digits|wine|FILE.csv]
                                               [--max-depth N] [--seed N]

Runs under Python 2.7 and Python 3 alike, with the same split of the rows, so
both print the same figures (times aside).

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
DATASETS = {
    "digits": os.path.join(DATA_DIR, "digits.csv"),
    "wine": os.path.join(DATA_DIR, "wine_data.csv"),
}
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
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default="digits",
                        help="digits (default), wine, or the path of a CSV file")
    parser.add_argument("--max-depth", type=int, default=0,
                        help="depth limit of the tree, the root being depth 1 (default 0: none)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the shuffle (default 0)")
    args = parser.parse_args()

    path = DATASETS.get(args.data, args.data)
    rows, labels = load_csv(path)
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
