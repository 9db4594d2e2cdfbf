#!/usr/bin/python3
"""kavro_decision_tree, and the estimator kavro_tree.KavroTreeClassifier built
on it, beside scikit-learn's DecisionTreeClassifier (and XGBoost's one-round
exact and hist learners, where xgboost is installed) in one Python 3 process,
all on the same numpy arrays: fit, predict, peak memory.

Runs under Debian's python3 with python3-numpy and python3-sklearn, with the
Python 3 module built (scripts/bench.sh --numpy does both):

    python3 bench/compare_numpy.py --build-dir BUILD [--shapes 50000x16x4,500000x20x5]
        [--depths 8,0] [--repeats 3] [--threads 2] [--xgboost auto|yes|no] [--json FILE]

The data are those of bench/learner_bench.cpp and compare_sklearn.py: X a
C-ordered float32 array of n rows and f features, y an int64 array (numpy's
default integer). Per shape and depth, each repetition alternates, in this
turn: our fit from X, scikit-learn's fit from X, our fit from X as float64,
the estimator's fit from X (the first of the four rotating with the
repetition), then three rounds of each side's predict on the training rows X
(which always reach a leaf), of our predict on a model whose root is a leaf
(max_depth 1: reading X and building the result list alone) and of the
estimator's predict and predict_proba. The tables show medians over the
repetitions (of the medians of the rounds for predictions).

Our max_depth counts levels of nodes (the root is level 1), scikit-learn's
counts edges: our 8 is their 7, our 0 (no limit) their None. Theirs is
DecisionTreeClassifier(criterion="gini", max_depth=D, min_samples_split=3,
random_state=0): like ours, a node of fewer than 3 samples is a leaf. The
estimator takes scikit-learn's max_depth (7, None) and grows our tree.

XGBoost (Debian's python3-xgboost; --xgboost auto runs it where it imports)
is the speed reference: one boosting round of a tree learner with nothing
boosting-specific left on, so that it grows one tree much as ours does:
num_boost_round=1, eta (learning rate) 1, subsample and colsample_* 1,
nthread (for the DMatrix too) = --threads, once with tree_method "exact"
(every distinct value a candidate threshold, as ours) and once with "hist"
(thresholds among at most 256 quantile bins per feature, max_bin's default).
Its depth counts edges, as scikit-learn's: our 8 is its 7. "exact" has no
unlimited depth (it refuses max_depth 0), so without a limit both of its
learners get the depth our unlimited tree reached on the same data
(kavro_tree.Tree(model).max_depth, measured before the timings): as many
levels as ours used, no more; "hist" too, although it would take 0, so that
both grow under one rule. Two
classes are binary:logistic, one tree; more are multi:softmax with num_class,
whose one round grows one tree per class (5 trees at 5 classes): that is how
XGBoost fits a multiclass model, and the cost a user of it pays. Its fit time
runs from the numpy arrays to the trained booster, building the DMatrix
included (the "of which DMatrix" column). Other parameters keep their defaults
(min_child_weight 1, lambda 1, gamma 0), which bear on the tree's shape, not
on the work per level. XGBoost's threads are OpenMP's, whose idle threads by
default spin before they sleep; on a machine shared with other work the
spinning thread takes the processor from the one with work, and a one-round
fit with 2 threads took 1.7 to 5.7 times as long as with 1. So unless
OMP_WAIT_POLICY is set already, it is set to "passive" here (idle OpenMP
threads sleep at once, as our pool's do); set OMP_WAIT_POLICY=active to
measure XGBoost's default on a quiet machine.

Memory: "extra" is the peak resident memory during one fit minus the resident
memory just before it, the arrays already built; the peak is the kernel's
high-water mark (VmHWM), reset through /proc/self/clear_refs just before the fit
(a "*" marks figures where the kernel refused the reset). Before each fit the
garbage collector runs and glibc's malloc_trim hands freed heap back, so that
memory kept from an earlier fit does not hide this fit's growth. It is set
against the arrays' size, X.nbytes + y.nbytes. The worker pool's size is read
once per process, so --threads takes one value: KAVRO_NUM_THREADS is set before
the module is imported.
"""
import argparse
import ctypes
import gc
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The package kavro_tree, from the source tree.
sys.path.insert(1, os.path.join(os.path.dirname(HERE), 'python'))

from compare_sklearn import mib, parse_shapes, seconds, synthetic  # noqa: E402
from time_module import current_rss_kb, peak_rss_kb, reset_peak_rss  # noqa: E402

DEFAULT_SHAPES = '2000x8x3,50000x16x4,500000x20x5'


def malloc_trim():
    try:
        ctypes.CDLL('libc.so.6').malloc_trim(0)
    except (OSError, AttributeError):
        pass


def measured_fit(make_model, x, y):
    """(seconds, extra peak kB, whether the peak was reset, the fitted model)."""
    gc.collect()
    malloc_trim()
    model = make_model()
    peak_reset = reset_peak_rss()
    before_kb = current_rss_kb()
    start = time.perf_counter()
    model.fit(x, y)
    elapsed = time.perf_counter() - start
    return elapsed, peak_rss_kb() - before_kb, peak_reset, model


class XGBoostTree(object):
    """One boosting round of XGBoost through its native interface, with a
    fit(x, y) like the others."""

    def __init__(self, xgb, method, max_depth, classes, threads):
        self.xgb, self.threads = xgb, threads
        self.params = {'tree_method': method, 'max_depth': max_depth, 'eta': 1.0,
                       'subsample': 1.0, 'colsample_bytree': 1.0, 'colsample_bylevel': 1.0,
                       'colsample_bynode': 1.0, 'nthread': threads, 'verbosity': 0}
        if classes > 2:
            self.params.update(objective='multi:softmax', num_class=classes)
        else:
            self.params['objective'] = 'binary:logistic'
        self.booster = None
        self.dmatrix_s = None

    def fit(self, x, y):
        start = time.perf_counter()
        data = self.xgb.DMatrix(x, label=y, nthread=self.threads)
        self.dmatrix_s = time.perf_counter() - start
        self.booster = self.xgb.train(self.params, data, num_boost_round=1)
        return self

    def predict(self, x):
        predicted = self.booster.inplace_predict(x)
        if self.params['objective'] == 'binary:logistic':
            return (predicted > 0.5).astype('int64')
        return predicted.astype('int64')


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def run_shape(kavro, np, xgb, threads, shape, depth, repeats, log):
    from sklearn.tree import DecisionTreeClassifier
    from kavro_tree import KavroTreeClassifier, Tree
    n, f, c = shape
    x32, y32 = synthetic(n, f, c)
    x = np.ascontiguousarray(x32)
    y = y32.astype(np.int64)
    x64 = x.astype(np.float64)
    del x32, y32
    arrays_kb = (x.nbytes + y.nbytes) / 1024.0
    their_depth = None if depth == 0 else depth - 1

    def ours():
        return kavro.KavroDecisionTree(depth)

    def theirs():
        return DecisionTreeClassifier(criterion='gini', max_depth=their_depth,
                                      min_samples_split=3, random_state=0)

    def estimator():
        # The preset that grows the class's tree.
        return KavroTreeClassifier(max_depth=their_depth, min_samples_split=3,
                                   min_samples_leaf=0)

    if xgb is not None:
        if depth == 0:
            # XGBoost's exact learner needs a depth: the one our tree reaches.
            reached = kavro.KavroDecisionTree(0)
            reached.fit(x, y)
            xgb_depth = Tree(reached).max_depth
            del reached
        else:
            xgb_depth = depth - 1

        def xgb_exact():
            return XGBoostTree(xgb, 'exact', xgb_depth, c, threads)

        def xgb_hist():
            return XGBoostTree(xgb, 'hist', xgb_depth, c, threads)

    leaf = kavro.KavroDecisionTree(1)
    leaf.fit(x[:3], y[:3])
    records = []
    for rep in range(repeats):
        r = {'n': n, 'features': f, 'classes': c, 'depth': depth, 'repetition': rep,
             'arrays_kb': arrays_kb}
        # The four fits in turn, the first one rotating with the repetition, so
        # that no fit always follows the same one.
        fits = [('ours', ours, x), ('sk', theirs, x), ('ours64', ours, x64),
                ('est', estimator, x)]
        if xgb is not None:
            fits += [('xgb_exact', xgb_exact, x), ('xgb_hist', xgb_hist, x)]
        fitted = {}
        resets = []
        turn = rep % len(fits)
        for name, make, data in fits[turn:] + fits[:turn]:
            elapsed, extra_kb, reset, fitted[name] = measured_fit(make, data, y)
            r[name + '_fit_s'], r[name + '_extra_kb'] = elapsed, extra_kb
            resets.append(reset)
        r['peak_reset'] = all(resets)
        if xgb is not None:
            r['xgb_depth'] = xgb_depth
            r['xgb_trees'] = 1 if c <= 2 else c
            for name in ('xgb_exact', 'xgb_hist'):
                booster = fitted.pop(name)
                r[name + '_dmatrix_s'] = booster.dmatrix_s
                r[name + '_accuracy'] = float((booster.predict(x) == y).mean())
                del booster
        model, sk_model, model64 = fitted.pop('ours'), fitted.pop('sk'), fitted.pop('ours64')
        est_model = fitted.pop('est')
        # Predictions are short: three alternations per repetition, medians.
        times = {'ours_predict_s': [], 'sk_predict_s': [], 'ours_convert_s': [],
                 'est_predict_s': [], 'est_proba_s': []}
        for _ in range(3):
            elapsed, predicted = timed(lambda: model.predict(x))
            times['ours_predict_s'].append(elapsed)
            elapsed, sk_predicted = timed(lambda: sk_model.predict(x))
            times['sk_predict_s'].append(elapsed)
            times['ours_convert_s'].append(timed(lambda: leaf.predict(x))[0])
            elapsed, est_predicted = timed(lambda: est_model.predict(x))
            times['est_predict_s'].append(elapsed)
            times['est_proba_s'].append(timed(lambda: est_model.predict_proba(x))[0])
        r.update((key, statistics.median(values)) for key, values in times.items())
        predicted = np.array(predicted)
        r['same_trees_64'] = model64.predict(x) == predicted.tolist()
        r['same_labels_est'] = bool(np.array_equal(est_predicted, predicted))
        r['ours_accuracy'] = float((predicted == y).mean())
        r['sk_accuracy'] = float((sk_predicted == y).mean())
        r['sk_nodes'] = int(sk_model.tree_.node_count)
        del model, model64, sk_model, est_model, predicted, sk_predicted, est_predicted
        records.append(r)
        log('  %d x %d x %d depth %d rep %d: fit ours %s (float64 %s) theirs %s, '
            'estimator %s, predict ours %s theirs %s estimator %s'
            % (n, f, c, depth, rep, seconds(r['ours_fit_s']), seconds(r['ours64_fit_s']),
               seconds(r['sk_fit_s']), seconds(r['est_fit_s']), seconds(r['ours_predict_s']),
               seconds(r['sk_predict_s']), seconds(r['est_predict_s'])))
        if xgb is not None:
            log('    XGBoost depth %d: exact %s, hist %s'
                % (r['xgb_depth'], seconds(r['xgb_exact_fit_s']), seconds(r['xgb_hist_fit_s'])))
    return records


def print_tables(results, threads):
    med = lambda rows, key: statistics.median(r[key] for r in rows)

    def label(rows):
        r = rows[0]
        depth = r['depth']
        return ['%d x %d x %d' % (r['n'], r['features'], r['classes']),
                '%d / %s' % (depth, 'None' if depth == 0 else depth - 1)]

    def table(title, header, lines):
        print('\n' + title)
        print('| ' + ' | '.join(header) + ' |')
        print('|' + '---|' * len(header))
        for line in lines:
            print('| ' + ' | '.join(line) + ' |')

    n_repeats = len(results[0])
    table('### fit from numpy arrays (X float32, y int64), %s threads, median of %d'
          % (threads, n_repeats),
          ['n x f x classes', 'depth ours/theirs', 'ours', 'scikit-learn', 'ours/theirs',
           'ours from float64', 'float64/float32', 'same tree from float64',
           'estimator', 'estimator/ours', 'estimator/theirs'],
          [label(rows) + [seconds(med(rows, 'ours_fit_s')), seconds(med(rows, 'sk_fit_s')),
                          '%.3f' % (med(rows, 'ours_fit_s') / med(rows, 'sk_fit_s')),
                          seconds(med(rows, 'ours64_fit_s')),
                          '%.2f' % (med(rows, 'ours64_fit_s') / med(rows, 'ours_fit_s')),
                          'yes' if all(r['same_trees_64'] for r in rows) else 'NO',
                          seconds(med(rows, 'est_fit_s')),
                          '%.2f' % (med(rows, 'est_fit_s') / med(rows, 'ours_fit_s')),
                          '%.3f' % (med(rows, 'est_fit_s') / med(rows, 'sk_fit_s'))]
           for rows in results])
    table('### predict on the training rows (a float32 array), median',
          ['n x f x classes', 'depth ours/theirs', 'ours', 'ours: reading X alone',
           'scikit-learn', 'ours/theirs', 'estimator', 'estimator/theirs',
           'estimator predict_proba', 'same labels from the estimator'],
          [label(rows) + [seconds(med(rows, 'ours_predict_s')),
                          seconds(med(rows, 'ours_convert_s')), seconds(med(rows, 'sk_predict_s')),
                          '%.2f' % (med(rows, 'ours_predict_s') / med(rows, 'sk_predict_s')),
                          seconds(med(rows, 'est_predict_s')),
                          '%.2f' % (med(rows, 'est_predict_s') / med(rows, 'sk_predict_s')),
                          seconds(med(rows, 'est_proba_s')),
                          'yes' if all(r['same_labels_est'] for r in rows) else 'NO']
           for rows in results])

    def extra(rows, key):
        kb = med(rows, key)
        mark = '' if all(r['peak_reset'] for r in rows) else '*'
        return '%s (%.2f)%s' % (mib(kb), kb / rows[0]['arrays_kb'], mark)

    table('### extra peak memory of a fit (x the arrays: X float32 + y int64), median',
          ['n x f x classes', 'depth ours/theirs', 'arrays', 'ours (x arrays)',
           'ours from float64 (x arrays)', 'scikit-learn (x arrays)', 'estimator (x arrays)',
           'train accuracy ours / theirs', 'their nodes'],
          [label(rows) + [mib(rows[0]['arrays_kb']), extra(rows, 'ours_extra_kb'),
                          extra(rows, 'ours64_extra_kb'), extra(rows, 'sk_extra_kb'),
                          extra(rows, 'est_extra_kb'),
                          '%.4f / %.4f' % (med(rows, 'ours_accuracy'), med(rows, 'sk_accuracy')),
                          '%d' % med(rows, 'sk_nodes')]
           for rows in results])

    xgb_results = [rows for rows in results if 'xgb_exact_fit_s' in rows[0]]
    if not xgb_results:
        return
    table('### XGBoost, one round, beside ours: fit from the same arrays, %s threads each, '
          'median of %d (extra peak memory x the arrays)' % (threads, n_repeats),
          ['n x f x classes', 'depth ours/XGBoost', 'XGBoost trees', 'ours',
           'exact', 'of which DMatrix', 'ours/exact', 'hist', 'of which DMatrix', 'ours/hist',
           'extra ours', 'extra exact', 'extra hist', 'train accuracy ours / exact / hist'],
          [['%d x %d x %d' % (rows[0]['n'], rows[0]['features'], rows[0]['classes']),
            '%d / %d' % (rows[0]['depth'], rows[0]['xgb_depth']),
            '%d' % rows[0]['xgb_trees'],
            seconds(med(rows, 'ours_fit_s')),
            seconds(med(rows, 'xgb_exact_fit_s')), seconds(med(rows, 'xgb_exact_dmatrix_s')),
            '%.3f' % (med(rows, 'ours_fit_s') / med(rows, 'xgb_exact_fit_s')),
            seconds(med(rows, 'xgb_hist_fit_s')), seconds(med(rows, 'xgb_hist_dmatrix_s')),
            '%.3f' % (med(rows, 'ours_fit_s') / med(rows, 'xgb_hist_fit_s')),
            extra(rows, 'ours_extra_kb'), extra(rows, 'xgb_exact_extra_kb'),
            extra(rows, 'xgb_hist_extra_kb'),
            '%.4f / %.4f / %.4f' % (med(rows, 'ours_accuracy'), med(rows, 'xgb_exact_accuracy'),
                                    med(rows, 'xgb_hist_accuracy'))]
           for rows in xgb_results])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build-dir', required=True,
                        help='build folder holding the Python 3 kavro_decision_tree module')
    parser.add_argument('--shapes', default=DEFAULT_SHAPES,
                        help='n x features x classes, comma-separated')
    parser.add_argument('--depths', default='8,0', help='our max_depth values (0: no limit)')
    parser.add_argument('--repeats', type=int, default=3)
    parser.add_argument('--threads', default='2', help='KAVRO_NUM_THREADS for our fits')
    parser.add_argument('--xgboost', choices=('auto', 'yes', 'no'), default='auto',
                        help='XGBoost exact and hist beside the others: auto (where xgboost '
                             'imports), yes (fail without it) or no')
    parser.add_argument('--json', help='also write every measurement to this file')
    args = parser.parse_args()

    os.environ['KAVRO_NUM_THREADS'] = args.threads  # read once, at the first fit
    # OpenMP reads this once, when the runtime loads: before numpy or anything
    # else can load it.
    os.environ.setdefault('OMP_WAIT_POLICY', 'passive')
    # The module built for this interpreter: <build>/python<version>/.
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir),
                                    'python%d.%d' % sys.version_info[:2]))
    import numpy as np
    import sklearn
    import kavro_decision_tree as kavro
    xgb = None
    if args.xgboost != 'no':
        try:
            import xgboost as xgb
        except ImportError as error:
            if args.xgboost == 'yes':
                sys.exit('xgboost does not import (%s): install python3-xgboost' % error)
            print('xgboost does not import (%s): no XGBoost figures' % error)
    print('ours: %s, theirs: scikit-learn %s%s, numpy %s, Python %s; KAVRO_NUM_THREADS=%s'
          % (kavro.__file__, sklearn.__version__,
             '' if xgb is None else ', XGBoost %s' % xgb.__version__, np.__version__,
             sys.version.split()[0], args.threads))
    print('load average at the start: %.2f %.2f %.2f; OMP_WAIT_POLICY=%s'
          % (os.getloadavg() + (os.environ['OMP_WAIT_POLICY'],)))

    def log(text):
        print(text, flush=True)

    # The worker pool starts with the first fit of the process: not in a timing.
    warm_x, warm_y = synthetic(2000, 8, 3)
    kavro.KavroDecisionTree(0).fit(warm_x, warm_y)

    results = []
    for shape in parse_shapes(args.shapes):
        for depth in (int(d) for d in args.depths.split(',')):
            results.append(run_shape(kavro, np, xgb, int(args.threads), shape, depth,
                                     args.repeats, log))
    print('load average at the end: %.2f %.2f %.2f' % os.getloadavg())
    print_tables(results, args.threads)
    if args.json:
        with open(args.json, 'w') as out:
            json.dump([r for rows in results for r in rows], out, indent=1)


if __name__ == '__main__':
    main()
