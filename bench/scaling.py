#!/usr/bin/python3
"""Fit and predict time against the number of threads: kavro_decision_tree
(KAVRO_NUM_THREADS) beside XGBoost's one-round "hist" learner (nthread), and,
with --baseline, the module of another build beside this one.

Runs under Debian's python3 with python3-numpy (and python3-xgboost for
"hist"), with the Python 3 module built (scripts/bench.sh --threads does both):

    python3 bench/scaling.py --build-dir BUILD [--threads 1,2,4,8,all]
        [--libraries ours,hist] [--baseline OLD_BUILD] [--repeats 5]
        [--n 500000] [--features 20] [--classes 2] [--depth 8] [--values K]
        [--predict-rows 1000000] [--pin] [--json FILE]

The data are those of bench/learner_bench.cpp (compare_sklearn.synthetic):
--predict-rows rows of --features float32 features (a C-ordered array) and
int64 labels of --classes classes (with --values K, every feature's values
floor(K * v), K whole numbers 0..K-1: a set of few distinct values, whose
labels still follow the values), made once and saved to a temporary folder;
the fit takes the first --n of them, the predict all of them. Every fit runs
in a fresh process (the pool is sized once per process, and no fit inherits
the heap or the caches of another): the process loads the arrays, fits a
small model first (which starts the pool, or OpenMP's threads), then times one
fit, then three predicts (the median is kept). A repetition runs every thread
count and every library once, the thread counts forward in even repetitions
and backward in odd ones, the libraries rotating, so that no run always
follows the same one; the table shows medians over the repetitions, and for
the first library's time over each other library's (the median of the
repetitions' ratios: the two ran seconds apart).

Our depth counts levels of nodes, XGBoost's edges: our 8 is its 7. XGBoost
is set up as in compare_numpy.py: one round, eta 1, no sampling, nthread for
the DMatrix too, binary:logistic for two classes (one tree) and
multi:softmax for more (a tree per class); its fit time includes building
the DMatrix, its predict is inplace_predict on the array and the labels made
from its output. OMP_WAIT_POLICY is "passive" unless set (see
compare_numpy.py).

Thread counts above the processors this process may run on (its affinity
mask) are skipped, and a line says so: more threads than processors measure
how the system shares them out, not how the learners scale. "all" is that
number of processors. --pin runs each process on the first t processors of
the mask (t its thread count), so that two builds compared run on the same
processors; by default the system places the threads, which on a machine
shared with other work lets them avoid busy processors.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(args):
    """One process: one fit, three predicts, of one library at one thread
    count; prints one JSON line."""
    if args.pin:
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, allowed[:args.threads])
    os.environ.setdefault('OMP_WAIT_POLICY', 'passive')
    os.environ['KAVRO_NUM_THREADS'] = str(args.threads)
    import numpy as np
    x = np.load(os.path.join(args.data, 'x.npy'))
    y = np.load(os.path.join(args.data, 'y.npy'))
    fit_x, fit_y = x[:args.n], y[:args.n]
    if args.child == 'hist':
        sys.path.insert(0, HERE)
        import xgboost
        from compare_numpy import XGBoostTree

        def make():
            return XGBoostTree(xgboost, 'hist', args.depth - 1, args.classes, args.threads)
    else:
        # Each interpreter's module sits in a folder of its own; a build from
        # before that layout has it at the top.
        folder = os.path.join(args.module_dir, 'python%d.%d' % sys.version_info[:2])
        sys.path.insert(0, os.path.abspath(folder if os.path.isdir(folder) else args.module_dir))
        import kavro_decision_tree

        def make():
            return kavro_decision_tree.KavroDecisionTree(args.depth)
    make().fit(fit_x[:3000], fit_y[:3000])  # starts the threads: not in a timing
    model = make()
    start, start_cpu = time.perf_counter(), sum(os.times()[:2])
    model.fit(fit_x, fit_y)
    fit_s = time.perf_counter() - start
    fit_cpu = sum(os.times()[:2]) - start_cpu
    predict_s = []
    for _ in range(3):
        start = time.perf_counter()
        labels = model.predict(x)
        predict_s.append(time.perf_counter() - start)
    labels = np.asarray(labels)
    print(json.dumps({'fit_s': fit_s, 'fit_processors': fit_cpu / fit_s,
                      'predict_s': statistics.median(predict_s),
                      'accuracy': float((labels[:args.n] == fit_y).mean())}))


def seconds(value):
    return '%.1f ms' % (1000 * value) if value < 0.1 else '%.3f s' % value


def thread_counts(text, processors):
    counts, skipped = [], []
    for item in text.split(','):
        t = processors if item.strip() == 'all' else int(item)
        if t > processors:
            skipped.append(t)
        elif t not in counts:
            counts.append(t)
    return sorted(counts), sorted(set(skipped))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build-dir', help='build folder holding the Python 3 module')
    parser.add_argument('--baseline', metavar='OLD_BUILD',
                        help='another build folder, run as the library "baseline"')
    parser.add_argument('--libraries', help='comma-separated, of ours, baseline, hist '
                        '(default ours,hist, or ours,baseline with --baseline)')
    parser.add_argument('--threads', default='1,2,4,8,all')
    parser.add_argument('--repeats', type=int, default=5)
    parser.add_argument('--n', type=int, default=500000)
    parser.add_argument('--features', type=int, default=20)
    parser.add_argument('--classes', type=int, default=2)
    parser.add_argument('--depth', type=int, default=8, help='ours; XGBoost gets one less')
    parser.add_argument('--values', type=int, default=0,
                        help='every feature takes this many whole values (0: the data as made)')
    parser.add_argument('--predict-rows', type=int, default=1000000)
    parser.add_argument('--pin', action='store_true',
                        help='run each process on the first t processors it may use')
    parser.add_argument('--json', help='also write every measurement to this file')
    parser.add_argument('--child', help=argparse.SUPPRESS)
    parser.add_argument('--data', help=argparse.SUPPRESS)
    parser.add_argument('--module-dir', help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.threads = int(args.threads)
        return child(args)
    if args.depth < 2:
        parser.error('--depth must be 2 or more (XGBoost gets one less)')
    libraries = (args.libraries or ('ours,baseline' if args.baseline else 'ours,hist')).split(',')
    dirs = {'ours': args.build_dir, 'baseline': args.baseline}
    for name in libraries:
        if name not in ('ours', 'baseline', 'hist'):
            parser.error('unknown library %r' % name)
        if name in dirs and not dirs[name]:
            parser.error('%s needs %s' % (name, '--build-dir' if name == 'ours' else '--baseline'))
    processors = len(os.sched_getaffinity(0))
    counts, skipped = thread_counts(args.threads, processors)
    predict_rows = max(args.predict_rows, args.n)

    import numpy as np
    sys.path.insert(0, HERE)
    from compare_sklearn import synthetic
    print('fit of %d x %d x %d (float32%s), depth %d (XGBoost %d); predict of %d rows; '
          '%d repetitions, a fresh process per fit%s'
          % (args.n, args.features, args.classes,
             ', %d values per feature' % args.values if args.values else '', args.depth,
             args.depth - 1, predict_rows, args.repeats, ', pinned' if args.pin else ''))
    print('processors this process may use: %d; thread counts: %s'
          % (processors, ', '.join(map(str, counts))))
    if skipped:
        print('skipped: %s threads, as this machine lets this process use only %d processors'
              % (', '.join(map(str, skipped)), processors))
    print('load average at the start: %.2f %.2f %.2f' % os.getloadavg(), flush=True)

    data = tempfile.mkdtemp(prefix='kavro-scaling-')
    try:
        x, y = synthetic(predict_rows, args.features, args.classes)
        if args.values > 0:
            x = np.floor(x * np.float32(args.values)).astype(np.float32)
        np.save(os.path.join(data, 'x.npy'), np.ascontiguousarray(x))
        np.save(os.path.join(data, 'y.npy'), y.astype(np.int64))
        del x, y
        records = []
        for rep in range(args.repeats):
            order = counts if rep % 2 == 0 else counts[::-1]
            for t in order:
                turn = rep % len(libraries)
                for name in libraries[turn:] + libraries[:turn]:
                    command = [sys.executable, os.path.abspath(__file__), '--child', name,
                               '--threads', str(t), '--data', data, '--n', str(args.n),
                               '--classes', str(args.classes), '--depth', str(args.depth)]
                    if name in dirs:
                        command += ['--module-dir', dirs[name]]
                    if args.pin:
                        command.append('--pin')
                    out = subprocess.check_output(command)
                    r = json.loads(out.decode().strip().splitlines()[-1])
                    r.update(library=name, threads=t, repetition=rep)
                    records.append(r)
                    print('  rep %d, %d threads, %s: fit %s (%.1f processors), predict %s'
                          % (rep, t, name, seconds(r['fit_s']), r['fit_processors'],
                             seconds(r['predict_s'])), flush=True)
    finally:
        shutil.rmtree(data, ignore_errors=True)
    print('load average at the end: %.2f %.2f %.2f' % os.getloadavg())
    print_table(records, libraries, counts, args)
    if args.json:
        with open(args.json, 'w') as out:
            json.dump(records, out, indent=1)


def print_table(records, libraries, counts, args):
    def of(name, t, key):
        return [r[key] for r in records if r['library'] == name and r['threads'] == t]

    def med(name, t, key):
        return statistics.median(of(name, t, key))

    def pair_ratio(name, t, key):
        first = dict((r['repetition'], r[key]) for r in records
                     if r['library'] == libraries[0] and r['threads'] == t)
        return statistics.median(first[r['repetition']] / r[key] for r in records
                                 if r['library'] == name and r['threads'] == t)

    first, others = libraries[0], libraries[1:]
    header = ['threads']
    for what in ('fit', 'predict'):
        header += ['%s %s' % (name, what) for name in libraries]
        header += ['%s/%s %s' % (first, name, what) for name in others]
    header += ['%s fit speed-up' % name for name in libraries]
    header += ['%s processors in fit' % name for name in libraries]
    print('\n### fit of %d x %d x %d float32%s at depth %d (XGBoost %d), predict of %d rows: '
          'medians of %d' % (args.n, args.features, args.classes,
                             ' (%d values per feature)' % args.values if args.values else '',
                             args.depth, args.depth - 1, max(args.predict_rows, args.n),
                             args.repeats))
    print('| ' + ' | '.join(header) + ' |')
    print('|' + '---|' * len(header))
    for t in counts:
        line = ['%d' % t]
        for key in ('fit_s', 'predict_s'):
            line += [seconds(med(name, t, key)) for name in libraries]
            line += ['%.2f' % pair_ratio(name, t, key) for name in others]
        line += ['%.2f' % (med(name, counts[0], 'fit_s') / med(name, t, 'fit_s'))
                 for name in libraries]
        line += ['%.1f' % med(name, t, 'fit_processors') for name in libraries]
        print('| ' + ' | '.join(line) + ' |')
    print('(speed-up: the median fit at %d thread%s over the median at this count; '
          'processors in fit: processor time over wall time)'
          % (counts[0], '' if counts[0] == 1 else 's'))
    accuracies = ', '.join('%s %.4f' % (name, statistics.median(
        r['accuracy'] for r in records if r['library'] == name)) for name in libraries)
    print('train accuracy: %s' % accuracies)


if __name__ == '__main__':
    main()
