#!/usr/bin/python3
"""How long KavroTreeClassifier takes beside the class it is built on, and
how well it labels held-out rows beside scikit-learn's tree.

    PYTHONPATH=BUILD/python3.11:python python3 bench/estimator_speed.py [--shape 500000x20x5]
        [--depths 8,0] [--repeats 5] [--threads 2]
    PYTHONPATH=BUILD/python3.11:python python3 bench/estimator_speed.py --held-out [--splits 20]

The data are compare_sklearn.py's synthetic set: X a C-ordered float32 array,
y int64 (numpy's default integer), the same arrays for both sides. Depths are
the class's (8, or 0 for no limit); the estimator gets the matching max_depth
(7, or None) and the preset that grows the class's tree (min_samples_split=3,
min_samples_leaf=0). Per depth and repetition: the two fits, alternated (the first
rotating with the repetition), then five rounds of the class's predict, the
estimator's predict and its predict_proba, all on the training rows, in an
order that rotates from round to round. Medians
over the repetitions (of the rounds' medians for predictions), and the ratios
the estimator is held to: fit at most 1.15 x the class's, predict at most
1.2 x the class's, predict_proba at most 2 x the estimator's predict.

--held-out: accuracy on held-out rows of the bundled breast cancer and digits
data (examples/data), a quarter of the rows held out, over random splits
(seeds 0, 1, ...), of the estimator and of scikit-learn's
DecisionTreeClassifier(criterion="gini", random_state=seed) at the same
max_depth (the estimator at scikit-learn's defaults) (both count edges below the root). The estimator labels
every held-out row; the class alone fails some splits entirely ("Expected a
left child node!"), which the last column counts.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from compare_sklearn import parse_shapes, seconds, synthetic  # noqa: E402

LIMITS = (('fit', 'estimator fit / class fit', 1.15),
          ('predict', 'estimator predict / class predict', 1.2),
          ('proba', 'predict_proba / estimator predict', 2.0))


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def run_depth(np, KavroDecisionTree, KavroTreeClassifier, x, y, depth, repeats, log):
    their_depth = None if depth == 0 else depth - 1
    rows = []
    for rep in range(repeats):
        fits = [('class', lambda: KavroDecisionTree(depth)),
                # The preset that grows the class's tree.
                ('estimator', lambda: KavroTreeClassifier(max_depth=their_depth,
                                                          min_samples_split=3,
                                                          min_samples_leaf=0))]
        if rep % 2:
            fits.reverse()
        fitted, r = {}, {}
        for name, make in fits:
            model = make()
            r[name + '_fit'], _ = timed(lambda: model.fit(x, y))
            fitted[name] = model
        model, estimator = fitted['class'], fitted['estimator']
        calls = [('class_predict', lambda: model.predict(x)),
                 ('estimator_predict', lambda: estimator.predict(x)),
                 ('estimator_proba', lambda: estimator.predict_proba(x))]
        times = dict((name, []) for name, _ in calls)
        outputs = {}
        # Five rounds, the order of the three calls rotating, so that none
        # always pays for waking the worker threads first.
        for turn in range(5):
            for name, call in calls[turn % 3:] + calls[:turn % 3]:
                elapsed, outputs[name] = timed(call)
                times[name].append(elapsed)
        labels, predicted = outputs['class_predict'], outputs['estimator_predict']
        # predict is the argmax of the leaf's counts; the class's label is the
        # same wherever it is the leaf's most frequent one.
        leaves = estimator.apply(x)
        counts = estimator.tree_.value[leaves, 0]
        agree = counts.max(axis=1) >= 2
        if not np.array_equal(np.asarray(labels)[agree], predicted[agree]):
            raise SystemExit('the estimator labels the training rows differently from the class')
        r.update((key, statistics.median(values)) for key, values in times.items())
        rows.append(r)
        log('  depth %d rep %d: fit class %s estimator %s, predict class %s estimator %s, '
            'predict_proba %s' % (depth, rep, seconds(r['class_fit']), seconds(r['estimator_fit']),
                                  seconds(r['class_predict']), seconds(r['estimator_predict']),
                                  seconds(r['estimator_proba'])))
        del model, estimator, fitted, outputs, labels, predicted
    med = dict((key, statistics.median(r[key] for r in rows)) for key in rows[0])
    ratios = {'fit': med['estimator_fit'] / med['class_fit'],
              'predict': med['estimator_predict'] / med['class_predict'],
              'proba': med['estimator_proba'] / med['estimator_predict']}
    return med, ratios


def load(name):
    import numpy as np
    path = os.path.join(os.path.dirname(HERE), 'examples', 'data', name + '.csv')
    rows = []
    with open(path) as lines:
        for line in lines:
            try:
                rows.append([float(v) for v in line.split(',')])
            except ValueError:  # the header
                continue
    data = np.array(rows)
    return data[:, :-1], data[:, -1].astype(np.int64)


def held_out(splits):
    import numpy as np
    from sklearn.model_selection import train_test_split
    from sklearn.tree import DecisionTreeClassifier
    from kavro_decision_tree import KavroDecisionTree
    from kavro_tree import KavroTreeClassifier
    print('| data | max_depth | estimator accuracy | scikit-learn accuracy | estimator - theirs '
          '| splits the class alone fails |')
    print('|---|---|---|---|---|---|')
    for name in ('breast_cancer', 'digits', 'synthetic 200000x20x5'):
        if name.startswith('synthetic'):
            x32, y32 = synthetic(200000, 20, 5)
            X, y = x32, y32.astype(np.int64)
            n_splits = min(splits, 3)  # 50,000 held-out rows each: little noise
        else:
            X, y = load(name)
            n_splits = splits
        for max_depth in (2, 4, 7, None):
            ours, theirs, failed = [], [], 0
            for seed in range(n_splits):
                X_train, X_test, y_train, y_test = train_test_split(
                    X, y, test_size=0.25, random_state=seed, stratify=y)
                estimator = KavroTreeClassifier(max_depth=max_depth).fit(X_train, y_train)
                ours.append(estimator.score(X_test, y_test))
                # The same parameters (scikit-learn's defaults but max_depth).
                tree = DecisionTreeClassifier(criterion='gini', max_depth=max_depth,
                                              random_state=seed)
                theirs.append(tree.fit(X_train, y_train).score(X_test, y_test))
                model = KavroDecisionTree(0 if max_depth is None else max_depth + 1)
                model.fit(X_train, y_train)
                try:
                    model.predict(X_test)
                except ValueError:
                    failed += 1
            ours, theirs = np.array(ours), np.array(theirs)
            print('| %s | %s | %.4f +- %.4f | %.4f +- %.4f | %+.4f | %d of %d |' % (
                name, max_depth, ours.mean(), ours.std(), theirs.mean(), theirs.std(),
                (ours - theirs).mean(), failed, n_splits))
    print('\nmeans +- standard deviations over %d stratified splits (a quarter held out; '
          'the synthetic set: %d)' % (splits, min(splits, 3)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--shape', default='500000x20x5', help='n x features x classes')
    parser.add_argument('--depths', default='8,0', help="the class's max_depth values (0: no limit)")
    parser.add_argument('--repeats', type=int, default=5)
    parser.add_argument('--threads', default='2', help='KAVRO_NUM_THREADS')
    parser.add_argument('--held-out', action='store_true',
                        help='accuracy on held-out rows beside scikit-learn instead of times')
    parser.add_argument('--splits', type=int, default=20, help='random splits for --held-out')
    args = parser.parse_args()
    if args.held_out:
        held_out(args.splits)
        return

    os.environ['KAVRO_NUM_THREADS'] = args.threads  # read once, at the first fit
    import numpy as np
    import sklearn
    from kavro_decision_tree import KavroDecisionTree
    from kavro_tree import KavroTreeClassifier

    (n, f, c), = parse_shapes(args.shape)
    x32, y32 = synthetic(n, f, c)
    x, y = np.ascontiguousarray(x32), y32.astype(np.int64)
    print('%d x %d x %d float32, y int64; scikit-learn %s, numpy %s, Python %s, '
          'KAVRO_NUM_THREADS=%s' % (n, f, c, sklearn.__version__, np.__version__,
                                    sys.version.split()[0], args.threads))

    def log(text):
        print(text, flush=True)

    # The worker pool starts with the first fit of the process: not in a timing.
    KavroTreeClassifier().fit(x[:2000], y[:2000])

    print('\n| depth class / estimator | class fit | estimator fit | fit ratio | class predict '
          '| estimator predict | predict ratio | predict_proba | proba / predict |')
    lines, failed = [], []
    for depth in (int(d) for d in args.depths.split(',')):
        med, ratios = run_depth(np, KavroDecisionTree, KavroTreeClassifier, x, y, depth,
                                args.repeats, log)
        lines.append('| %d / %s | %s | %s | %.3f | %s | %s | %.3f | %s | %.3f |' % (
            depth, 'None' if depth == 0 else depth - 1, seconds(med['class_fit']),
            seconds(med['estimator_fit']), ratios['fit'], seconds(med['class_predict']),
            seconds(med['estimator_predict']), ratios['predict'],
            seconds(med['estimator_proba']), ratios['proba']))
        failed += ['depth %d: %s %.3f > %.2f' % (depth, text, ratios[key], limit)
                   for key, text, limit in LIMITS if ratios[key] > limit]
    print('|---|---|---|---|---|---|---|---|---|')
    print('\n'.join(lines))
    print('\nmedians of %d repetitions; limits: %s' % (
        args.repeats, ', '.join('%s <= %.2f' % (text, limit) for _, text, limit in LIMITS)))
    print('over a limit: ' + ('; '.join(failed) if failed else 'none'))


if __name__ == '__main__':
    main()
