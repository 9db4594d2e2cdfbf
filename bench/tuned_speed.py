#!/usr/bin/python3
"""What the growth parameters cost, and the package's native core beside the
class and beside scikit-learn's tree (Python 3 with numpy and scikit-learn):

    PYTHONPATH=BUILD/python3.11:python python3 bench/tuned_speed.py
        [--shape 500000x20x5] [--depths 8,0] [--repeats 5] [--threads 2]
        [--predictions-only]

The data are compare_sklearn.py's synthetic set (X C-ordered float32, y int64).
Depths are levels as the class counts them (8, or 0 for no limit); scikit-learn
and the estimator get max_depth = depth - 1 (None for 0). Per depth and
repetition every fit below runs once, in an order that rotates with the
repetition, and the medians over the repetitions are reported:

- the class's fit, and the core's fit under the class's rules;
- the core's fit at scikit-learn's defaults (Gini), with min_samples_leaf=5,
  with entropy, with whole sample weights (1 + row % 3, as floats) and
  fractional ones (0.5 + (row % 7) / 3), and the
  estimator's fit at the defaults;
- scikit-learn's DecisionTreeClassifier at the defaults.

Then, on the class's tree at each depth: the class's predict, the core's apply
on the tree the class's saved state decodes to, and the estimator's predict and
predict_proba (the estimator grown under the class's rules, so the same tree).
The ratios they are held to are printed with their limits. With
--predictions-only the fits are skipped (only the trees the predictions walk
are grown), and only the predictions' ratios are printed.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from compare_sklearn import parse_shapes, seconds, synthetic  # noqa: E402

LIMITS = (('estimator_fit', 'core_gini', 'estimator fit / core fit', 1.05),
          ('core_leaf5', 'core_gini', 'min_samples_leaf=5 / Gini', 1.2),
          ('core_entropy', 'core_gini', 'entropy / Gini', 1.2),
          ('core_weights', 'core_gini', 'whole sample weights / Gini', 1.3),
          ('core_fractional', 'core_gini', 'fractional sample weights / Gini', 1.3),
          ('apply', 'class_predict', "apply / class's predict", 1.0),
          ('estimator_proba', 'estimator_predict', 'predict_proba / predict', 1.2))


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--shape', default='500000x20x5', help='n x features x classes')
    parser.add_argument('--depths', default='8,0', help='levels as the class counts them (0: none)')
    parser.add_argument('--repeats', type=int, default=5)
    parser.add_argument('--threads', default='2', help='KAVRO_NUM_THREADS')
    parser.add_argument('--predictions-only', action='store_true',
                        help='time the predictions only, not the fits')
    args = parser.parse_args()

    os.environ['KAVRO_NUM_THREADS'] = args.threads  # read once, at the first fit
    import numpy as np
    import sklearn
    from sklearn.tree import DecisionTreeClassifier
    from kavro_decision_tree import KavroDecisionTree
    from kavro_tree import KavroTreeClassifier, _core

    (n, f, c), = parse_shapes(args.shape)
    x32, y32 = synthetic(n, f, c)
    x, y = np.ascontiguousarray(x32), y32.astype(np.int64)
    weights = 1.0 + (np.arange(n) % 3).astype(np.float64)
    fractional = 0.5 + (np.arange(n) % 7).astype(np.float64) / 3.0
    print('%d x %d x %d float32, y int64; scikit-learn %s, numpy %s, Python %s, '
          'KAVRO_NUM_THREADS=%s' % (n, f, c, sklearn.__version__, np.__version__,
                                    sys.version.split()[0], args.threads))
    KavroTreeClassifier().fit(x[:2000], y[:2000])  # the pool starts outside the timings

    for depth in (int(d) for d in args.depths.split(',')):
        theirs = None if depth == 0 else depth - 1
        fits = [
            ('class_fit', lambda: KavroDecisionTree(depth).fit(x, y)),
            ('core_class_rules', lambda: _core.grow(x, y, c, max_depth=depth, class_rules=True)),
            ('core_gini', lambda: _core.grow(x, y, c, max_depth=depth)),
            ('core_leaf5', lambda: _core.grow(x, y, c, max_depth=depth, min_samples_leaf=5)),
            ('core_entropy', lambda: _core.grow(x, y, c, max_depth=depth, criterion='entropy')),
            ('core_weights', lambda: _core.grow(x, y, c, weights, max_depth=depth)),
            ('core_fractional', lambda: _core.grow(x, y, c, fractional, max_depth=depth)),
            ('estimator_fit', lambda: KavroTreeClassifier(max_depth=theirs).fit(x, y)),
            ('sklearn_fit', lambda: DecisionTreeClassifier(max_depth=theirs, random_state=0)
             .fit(x, y)),
        ]
        runs = []
        for rep in range(0 if args.predictions_only else args.repeats):
            k = rep % len(fits)
            r = {}
            for name, call in fits[k:] + fits[:k]:
                r[name], _ = timed(call)
            runs.append(r)
            print('  depth %d rep %d: %s' % (depth, rep, ', '.join(
                '%s %s' % (name, seconds(r[name])) for name, _ in fits)), flush=True)
        med = dict((key, statistics.median(r[key] for r in runs)) for key in runs[0]) if runs else {}

        model = KavroDecisionTree(depth)
        model.fit(x, y)
        tree = _core.tree_from_class_state(model.__reduce__()[2])
        estimator = KavroTreeClassifier(max_depth=theirs, min_samples_split=3,
                                        min_samples_leaf=0).fit(x, y)
        calls = [('class_predict', lambda: model.predict(x)),
                 ('apply', lambda: np.asarray(tree.apply(x))),
                 ('estimator_predict', lambda: estimator.predict(x)),
                 ('estimator_proba', lambda: estimator.predict_proba(x))]
        times = dict((name, []) for name, _ in calls)
        for turn in range(2 * args.repeats):
            k = turn % len(calls)
            for name, call in calls[k:] + calls[:k]:
                times[name].append(timed(call)[0])
        med.update((key, statistics.median(values)) for key, values in times.items())

        print('\ndepth %d (%d nodes in the class\'s tree): medians of %d' % (
            depth, tree.node_count, args.repeats))
        print('| what | seconds |\n|---|---|')
        for key in sorted(med):
            print('| %s | %s |' % (key, seconds(med[key])))
        print('\n| ratio | value | limit |\n|---|---|---|')
        for key, base, text, limit in LIMITS:
            if key not in med:
                continue
            ratio = med[key] / med[base]
            print('| %s | %.3f | %.2f%s |' % (text, ratio, limit, '' if ratio <= limit else ' (over)'))
        if runs:
            print('| core fit (Gini) / scikit-learn fit | %.3f | |'
                  % (med['core_gini'] / med['sklearn_fit']))
            print('| core fit, class rules / class fit | %.3f | |'
                  % (med['core_class_rules'] / med['class_fit']))
        print()


if __name__ == '__main__':
    main()
