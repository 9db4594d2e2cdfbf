#!/usr/bin/python3
"""The regression tree's fit beside scikit-learn's DecisionTreeRegressor at
the same parameters (Python 3 with numpy and scikit-learn):

    PYTHONPATH=BUILD/python3.11:python python3 bench/regressor_speed.py
        [--rows 500000] [--features 20] [--depths 8,0] [--repeats 3]
        [--criteria squared_error,friedman_mse,poisson] [--weights]

The rows are compare_sklearn.py's synthetic set (C-ordered float32); the
target is a smooth function of the first features plus noise. Depths are
levels as the class counts them (8, or 0 for no limit): both estimators get
max_depth = depth - 1 (None for 0). Per criterion, depth and repetition each
fit runs once, the order alternating with the repetition; the medians are
printed, with the ratio ours / scikit-learn's, and the two trees' node
counts and training R^2, and the fit's time over the squared error's at the
same depth (Poisson's targets are the same, shifted above 0). Beside them the
classifier's fit (Gini) of the same rows with the labels of the set.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from compare_sklearn import seconds, synthetic  # noqa: E402


def targets(np, x):
    """A smooth response of the first four features plus noise from the rows
    themselves (reproducible, no generator state)."""
    noise = (x[:, 4 % x.shape[1]].astype(np.float64) - 0.5) * 0.3
    return (np.sin(6.0 * x[:, 0]) + 2.0 * x[:, 1] * x[:, 2 % x.shape[1]]
            - np.abs(x[:, 3 % x.shape[1]] - 0.5) + noise)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--rows', type=int, default=500000)
    parser.add_argument('--features', type=int, default=20)
    parser.add_argument('--depths', default='8,0')
    parser.add_argument('--repeats', type=int, default=3)
    parser.add_argument('--criteria', default='squared_error,friedman_mse,poisson')
    parser.add_argument('--weights', action='store_true',
                        help='sample weights 1 + row % 3 (as floats) for both')
    args = parser.parse_args()

    import numpy as np
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    from kavro_tree import KavroTreeClassifier, KavroTreeRegressor

    x, labels = synthetic(args.rows, args.features, 5)
    y = targets(np, x)
    weights = (1.0 + np.arange(args.rows) % 3) if args.weights else None
    print('%d x %d float32 rows, threads %s, weights %s' % (
        args.rows, args.features, os.environ.get('KAVRO_NUM_THREADS', 'default'),
        'yes' if args.weights else 'no'))
    print('%-14s %5s %12s %12s %7s %14s %14s %9s' % (
        'criterion', 'depth', 'ours', 'sklearn', 'ratio', 'nodes ours', 'nodes sklearn',
        'R2 ours'))
    squared_error_time = {}
    for criterion in args.criteria.split(','):
        for depth in (int(d) for d in args.depths.split(',')):
            max_depth = None if depth == 0 else depth - 1
            y_fit = y - y.min() + 0.1 if criterion == 'poisson' else y
            fits = {
                'ours': lambda: KavroTreeRegressor(criterion=criterion, max_depth=max_depth).fit(
                    x, y_fit, sample_weight=weights),
                'sklearn': lambda: DecisionTreeRegressor(
                    criterion=criterion, max_depth=max_depth, random_state=0).fit(
                        x, y_fit, sample_weight=weights),
                'classifier': lambda: KavroTreeClassifier(max_depth=max_depth).fit(
                    x, labels, sample_weight=weights),
            }
            times = dict((name, []) for name in fits)
            models = {}
            for repeat in range(args.repeats):
                names = sorted(fits, reverse=repeat % 2 == 1)
                for name in names:
                    elapsed, models[name] = timed(fits[name])
                    times[name].append(elapsed)
            ours = statistics.median(times['ours'])
            theirs = statistics.median(times['sklearn'])
            print('%-14s %5d %12s %12s %7.2f %14d %14d %9.4f' % (
                criterion, depth, seconds(ours), seconds(theirs), ours / theirs,
                models['ours'].tree_.node_count, models['sklearn'].tree_.node_count,
                models['ours'].score(x, y_fit)))
            if criterion == 'squared_error':
                squared_error_time[depth] = ours
            elif depth in squared_error_time:
                print('%-14s %5d   %s / squared_error: %.2f' % (
                    '', depth, criterion, ours / squared_error_time[depth]))
            print('%-14s %5d %12s   (the classifier, Gini, of the same rows: regression / '
                  'classification %.2f)' % ('', depth, seconds(statistics.median(
                      times['classifier'])), ours / statistics.median(times['classifier'])))


if __name__ == '__main__':
    main()
