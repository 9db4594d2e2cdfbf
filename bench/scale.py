#!/usr/bin/python3
"""The largest training set each library can fit on this machine: a float32
array of 20 features and 5 classes, depth 8 (scikit-learn's and XGBoost's 7),
rows doubled until the process's resident memory would pass a limit (20 GiB).

Runs under the Python 3 interpreter the module was built for, with numpy and
scikit-learn (and python3-xgboost for its column); scripts/bench.sh --scale
builds the module and calls it:

    python3 bench/scale.py --build-dir BUILD [--libraries ours,sklearn,xgboost]
        [--probes 250000,500000,1000000,2000000] [--limit-gib 20]
        [--run-gib 12] [--run-seconds 600] [--threads 2] [--json FILE]

The limit is not run into. Per library, each probe size is fitted once in a
fresh process (this script's --worker mode), which builds the data (those of
compare_sklearn.py: X C-ordered float32, y int64), resets the kernel's
high-water mark of its resident memory (VmHWM, through /proc/self/clear_refs)
and fits: its peak is the whole process's, interpreter, libraries and arrays
included. A straight line through the probes' peaks (least squares) gives the
fixed cost and the cost per row; a power law through their fit times
(least squares on the logarithms) gives the time at any size. The largest
training set is the largest of the probes' first size doubled whose estimated
peak stays under --limit-gib, and the rows at which the line reaches the limit
are shown too.

That largest doubling is then fitted for real, measured as the probes were,
when its estimates stay under --run-gib and --run-seconds (the machine is
shared: nothing that would hold most of its memory or one of its processors
for long). Otherwise the largest doubling within both is fitted instead, and
the figures at the limit are estimates, which the table says. Either way the
measured fit checks the line's prediction from smaller sizes.

Ours is KavroDecisionTree(8) with KAVRO_NUM_THREADS=--threads;
scikit-learn's DecisionTreeClassifier(criterion="gini", max_depth=7,
min_samples_split=3, random_state=0), one thread; XGBoost's one round of
tree_method "hist" (multi:softmax, so one tree per class; eta 1, no
subsampling, nthread=--threads), fed through a QuantileDMatrix, which bins the
array without the copy a DMatrix takes: the way XGBoost itself recommends for
large data with hist. Unless OMP_WAIT_POLICY is set already, it is set to
"passive", as in compare_numpy.py (which says why).
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from compare_sklearn import synthetic  # noqa: E402
from time_module import current_rss_kb, peak_rss_kb, reset_peak_rss  # noqa: E402

FEATURES = 20
CLASSES = 5
DEPTH = 8  # ours, the root at level 1; the others count edges: 7
GIB_KB = 1024.0 * 1024.0
NAMES = {'ours': 'ours', 'sklearn': 'scikit-learn', 'xgboost': 'XGBoost hist'}


# --- one fit in a process of its own ------------------------------------------


def worker(args):
    import numpy as np
    x32, y32 = synthetic(args.rows, FEATURES, CLASSES)
    x = np.ascontiguousarray(x32)
    y = y32.astype(np.int64)
    del x32, y32
    their_depth = DEPTH - 1
    if args.worker == 'ours':
        # The module built for this interpreter: <build>/python<version>/.
        sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir),
                                        'python%d.%d' % sys.version_info[:2]))
        import kavro_decision_tree as kavro
        # The pool starts with the first fit: not in the measurement.
        kavro.KavroDecisionTree(DEPTH).fit(x[:2000], y[:2000])

        def fit():
            model = kavro.KavroDecisionTree(DEPTH)
            model.fit(x, y)
            return model
    elif args.worker == 'sklearn':
        from sklearn.tree import DecisionTreeClassifier

        def fit():
            model = DecisionTreeClassifier(criterion='gini', max_depth=their_depth,
                                           min_samples_split=3, random_state=0)
            return model.fit(x, y)
    else:
        import xgboost as xgb
        params = {'tree_method': 'hist', 'max_depth': their_depth, 'eta': 1.0,
                  'subsample': 1.0, 'colsample_bytree': 1.0, 'nthread': args.threads,
                  'objective': 'multi:softmax', 'num_class': CLASSES, 'verbosity': 0}

        def fit():
            data = xgb.QuantileDMatrix(x, label=y, nthread=args.threads)
            return xgb.train(params, data, num_boost_round=1)
    import gc
    gc.collect()
    peak_reset = reset_peak_rss()
    before_kb = current_rss_kb()
    start = time.perf_counter()
    fit()
    fit_s = time.perf_counter() - start
    json.dump({'library': args.worker, 'rows': args.rows, 'fit_s': fit_s,
               'rss_before_kb': before_kb, 'peak_kb': peak_rss_kb(),
               'peak_reset': peak_reset, 'arrays_kb': (x.nbytes + y.nbytes) / 1024.0},
              sys.stdout)
    sys.stdout.write('\n')


def measure(args, library, rows):
    env = dict(os.environ, KAVRO_NUM_THREADS=str(args.threads))
    env.setdefault('OMP_WAIT_POLICY', 'passive')
    command = [sys.executable, os.path.abspath(__file__), '--build-dir', args.build_dir,
               '--worker', library, '--rows', str(rows), '--threads', str(args.threads)]
    out = subprocess.run(command, env=env, check=True, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# --- the estimates -------------------------------------------------------------


def line(points):
    """Least squares a + b * x through (x, y) points."""
    n = float(len(points))
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    b = sum((p[0] - mx) * (p[1] - my) for p in points) / sxx
    return my - b * mx, b


def power_law(points):
    """(c, k) of y = c * x ** k, least squares on the logarithms."""
    a, k = line([(math.log(x), math.log(y)) for x, y in points])
    return math.exp(a), k


class Estimate(object):
    def __init__(self, probes):
        self.fixed_kb, self.row_kb = line([(p['rows'], p['peak_kb']) for p in probes])
        self.time_c, self.time_k = power_law([(p['rows'], p['fit_s']) for p in probes])

    def peak_kb(self, rows):
        return self.fixed_kb + self.row_kb * rows

    def fit_s(self, rows):
        return self.time_c * rows ** self.time_k

    def rows_at(self, kb):
        return int((kb - self.fixed_kb) / self.row_kb)

    def largest_doubling(self, first, fits):
        rows = first
        while fits(rows * 2):
            rows *= 2
        return rows if fits(rows) else None


def gib(kb):
    return '%.2f GiB' % (kb / GIB_KB)


def duration(s):
    if s >= 3600:
        return '%.1f h' % (s / 3600.0)
    if s >= 120:
        return '%.1f min' % (s / 60.0)
    return '%.1f s' % s


def millions(rows):
    return '%.3gM' % (rows / 1e6)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split('\n\n')[0],
        epilog='Each fit runs in a process of its own; KAVRO_NUM_THREADS is set from --threads.')
    parser.add_argument('--build-dir', required=True,
                        help='build folder holding the Python 3 kavro_decision_tree module')
    parser.add_argument('--libraries', default='ours,sklearn,xgboost',
                        help='comma-separated, of ours, sklearn, xgboost (hist); xgboost is '
                             'left out with a note where it does not import')
    parser.add_argument('--probes', default='250000,500000,1000000,2000000',
                        help='row counts fitted to estimate each library\'s cost; the first '
                             'is the start of the doubling')
    parser.add_argument('--limit-gib', type=float, default=20.0,
                        help='the resident memory a fit must stay under')
    parser.add_argument('--run-gib', type=float, default=12.0,
                        help='fit for real only below this estimated peak')
    parser.add_argument('--run-seconds', type=float, default=600.0,
                        help='fit for real only below this estimated time')
    parser.add_argument('--threads', type=int, default=2,
                        help='our pool size (KAVRO_NUM_THREADS) and XGBoost\'s nthread')
    parser.add_argument('--json', help='also write every measurement and estimate to this file')
    parser.add_argument('--worker', choices=sorted(NAMES), help=argparse.SUPPRESS)
    parser.add_argument('--rows', type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return

    libraries = [name.strip() for name in args.libraries.split(',') if name.strip()]
    for name in libraries:
        if name not in NAMES:
            parser.error('unknown library %r: choose among %s' % (name, ', '.join(sorted(NAMES))))
    if 'xgboost' in libraries:
        try:
            import xgboost  # noqa: F401
        except ImportError as error:
            print('xgboost does not import (%s): no XGBoost figures' % error)
            libraries.remove('xgboost')
    probes = sorted(int(p) for p in args.probes.split(','))
    if len(probes) < 2:
        parser.error('--probes needs at least two sizes')
    limit_kb = args.limit_gib * GIB_KB
    run_kb = args.run_gib * GIB_KB
    print('%d features, %d classes, depth %d (theirs %d), threads %d; limit %s, runs only '
          'under %s and %s; load average %.2f %.2f %.2f; OMP_WAIT_POLICY=%s'
          % ((FEATURES, CLASSES, DEPTH, DEPTH - 1, args.threads, gib(limit_kb), gib(run_kb),
              duration(args.run_seconds)) + os.getloadavg()
             + (os.environ.get('OMP_WAIT_POLICY', 'passive'),)), flush=True)

    records = []
    rows_out = []
    for library in libraries:
        measured = []
        for rows in probes:
            m = measure(args, library, rows)
            measured.append(m)
            print('  %s %d rows: fit %s, peak %s (%s before the fit)'
                  % (NAMES[library], rows, duration(m['fit_s']), gib(m['peak_kb']),
                     gib(m['rss_before_kb'])), flush=True)
        est = Estimate(measured)
        largest = est.largest_doubling(probes[0], lambda n: est.peak_kb(n) <= limit_kb)
        runnable = est.largest_doubling(
            probes[0], lambda n: est.peak_kb(n) <= run_kb and est.fit_s(n) <= args.run_seconds)
        print('  %s: %.1f bytes a row, %s fixed; fit time ~ rows^%.2f'
              % (NAMES[library], est.row_kb * 1024, gib(est.fixed_kb), est.time_k), flush=True)
        run = None
        if runnable is not None and runnable > probes[-1]:
            print('  %s: fitting %d rows (estimated %s, %s)'
                  % (NAMES[library], runnable, gib(est.peak_kb(runnable)),
                     duration(est.fit_s(runnable))), flush=True)
            run = measure(args, library, runnable)
            print('  %s %d rows: fit %s, peak %s'
                  % (NAMES[library], runnable, duration(run['fit_s']), gib(run['peak_kb'])),
                  flush=True)
        elif runnable is not None:
            run = next(m for m in measured if m['rows'] == runnable)
        record = {'library': library, 'probes': measured, 'fixed_kb': est.fixed_kb,
                  'row_bytes': est.row_kb * 1024, 'time_exponent': est.time_k,
                  'rows_at_limit': est.rows_at(limit_kb), 'largest_doubling': largest,
                  'largest_peak_kb': est.peak_kb(largest) if largest else None,
                  'largest_fit_s': est.fit_s(largest) if largest else None,
                  'run': run,
                  'run_estimated_peak_kb': est.peak_kb(run['rows']) if run else None,
                  'run_estimated_fit_s': est.fit_s(run['rows']) if run else None}
        records.append(record)
        if largest is None:
            at_limit = 'none: %s already over the limit' % millions(probes[0])
        else:
            if run is not None and run['rows'] == largest:
                at_limit = '%s rows, %s, %s (measured)' % (
                    millions(largest), gib(run['peak_kb']), duration(run['fit_s']))
            else:
                at_limit = '%s rows, %s, %s (estimated)' % (
                    millions(largest), gib(est.peak_kb(largest)), duration(est.fit_s(largest)))
        largest_run = ('%s rows: %s, %s (estimated %s, %s)'
                       % (millions(run['rows']), gib(run['peak_kb']), duration(run['fit_s']),
                          gib(record['run_estimated_peak_kb']),
                          duration(record['run_estimated_fit_s'])) if run else 'none')
        rows_out.append([NAMES[library], '%.0f B' % record['row_bytes'],
                         '%.0f MiB' % (est.fixed_kb / 1024.0),
                         '%.2f' % est.time_k,
                         ', '.join('%s' % duration(m['fit_s']) for m in measured),
                         millions(record['rows_at_limit']), at_limit, largest_run])

    print('\n### the largest float32 training set under %s: %d features, %d classes, '
          'depth %d / %d, %d threads; rows doubled from %s (probes of %s rows)'
          % (gib(limit_kb), FEATURES, CLASSES, DEPTH, DEPTH - 1, args.threads,
             millions(probes[0]), ', '.join(millions(p) for p in probes)))
    header = ['library', 'peak per row', 'fixed', 'time ~ rows^k', 'fit time of the probes',
              'rows at the limit (line)', 'largest doubling under the limit: rows, peak, time',
              'largest fit run: rows, peak, time (the estimate from the probes)']
    print('| ' + ' | '.join(header) + ' |')
    print('|' + '---|' * len(header))
    for row in rows_out:
        print('| ' + ' | '.join(row) + ' |')
    print('load average at the end: %.2f %.2f %.2f' % os.getloadavg())
    if args.json:
        with open(args.json, 'w') as out:
            json.dump(records, out, indent=1)


if __name__ == '__main__':
    main()
