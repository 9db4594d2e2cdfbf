#!/usr/bin/python3
"""Fit time with many classes: the class KavroDecisionTree and the estimator
KavroTreeClassifier beside scikit-learn's DecisionTreeClassifier, on labels
drawn uniformly from tens of thousands of classes, a few rows each.

Runs under Debian's python3 with python3-numpy and python3-sklearn, with the
Python 3 modules built (scripts/bench.sh --classes does both):

    python3 bench/many_classes.py --build-dir BUILD [--cases 20000x20000x4,...]
        [--rows 20000,40000,80000] [--rows-classes 20000] [--rows-depth 4]
        [--features 10] [--repeats 3] [--threads 2] [--timeout 300] [--json FILE]

A case n x c x d is n rows of --features float32 features, uniform in [0, 1),
and labels uniform among c classes (numpy's generator, seed 0), grown to our
max_depth d (the root is level 1; scikit-learn gets d - 1 and
min_samples_split=3, random_state=0, the class's rules). The default cases are
20,000 rows of 20,000 classes at depth 4, 200,000 rows of 200,000 classes and
20,000 rows of 200,000 classes at depth 3; then --rows at --rows-classes
classes and --rows-depth, to show how fit time grows with the rows at a fixed
number of classes.

With labels like these no split is much better than another: at the top of
the tree many candidates' Gini costs come within a few units in the last
place of each other, which is where the learner must evaluate their exact
cost over the node's whole class list. Such data are the hard case for it,
not a typical one.

Every fit runs in a fresh process (this script's --worker mode), in turn ours
(class), ours (estimator), theirs within each repetition, and is stopped after
--timeout seconds: a fit that did not end is shown as "> T". The table shows
medians over the repetitions of the wall-clock time of fit alone, the data
already made.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

DEFAULT_CASES = '20000x20000x4,200000x200000x3,20000x200000x3'
KINDS = ('class', 'estimator', 'sklearn')


def make_data(n, c, features):
    import numpy as np
    rng = np.random.default_rng(0)
    x = rng.random((n, features), dtype=np.float32)
    y = rng.integers(0, c, n).astype(np.int64)
    return x, y


def worker(args):
    """One fit of one kind; prints its wall-clock seconds."""
    n, c, depth = (int(v) for v in args.worker_case.split('x'))
    x, y = make_data(n, c, args.features)
    if args.worker == 'class':
        import kavro_decision_tree
        y32 = y.astype('int32')
        model = kavro_decision_tree.KavroDecisionTree(depth)
        start = time.perf_counter()
        model.fit(x, y32)
    elif args.worker == 'estimator':
        import kavro_tree
        model = kavro_tree.KavroTreeClassifier(max_depth=depth - 1, min_samples_split=3)
        start = time.perf_counter()
        model.fit(x, y)
    else:
        from sklearn.tree import DecisionTreeClassifier
        model = DecisionTreeClassifier(criterion='gini', max_depth=depth - 1,
                                       min_samples_split=3, random_state=0)
        start = time.perf_counter()
        model.fit(x, y)
    print(json.dumps({'seconds': time.perf_counter() - start}))


def run_one(args, kind, case, env):
    command = [sys.executable, os.path.abspath(__file__), '--build-dir', args.build_dir,
               '--features', str(args.features), '--worker', kind, '--worker-case', case]
    try:
        out = subprocess.run(command, env=env, stdout=subprocess.PIPE, check=True,
                             timeout=args.timeout, universal_newlines=True).stdout
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out.strip().splitlines()[-1])['seconds']


def show(seconds, timeout):
    return '> %d' % timeout if seconds is None else '%.3f' % seconds


def median(values):
    """The median, a fit that did not end counting as the longest."""
    if any(v is None for v in values):
        ended = sorted(v for v in values if v is not None)
        if len(ended) <= len(values) // 2:
            return None
        values = ended + [float('inf')] * (len(values) - len(ended))
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build-dir', required=True,
                        help='build folder holding the Python 3 modules')
    parser.add_argument('--cases', default=DEFAULT_CASES, help='n x classes x depth, comma-separated')
    parser.add_argument('--rows', default='20000,40000,80000',
                        help='rows at a fixed number of classes (empty: none)')
    parser.add_argument('--rows-classes', type=int, default=20000)
    parser.add_argument('--rows-depth', type=int, default=4)
    parser.add_argument('--features', type=int, default=10)
    parser.add_argument('--repeats', type=int, default=3)
    parser.add_argument('--threads', default='2', help='KAVRO_NUM_THREADS for our fits')
    parser.add_argument('--timeout', type=int, default=300, help='seconds a fit may take')
    parser.add_argument('--json', help='also write every measurement to this file')
    parser.add_argument('--worker', choices=KINDS, help=argparse.SUPPRESS)
    parser.add_argument('--worker-case', help=argparse.SUPPRESS)
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    here = os.path.dirname(os.path.abspath(__file__))
    # The modules built for this interpreter, and the package's Python part.
    sys.path[:0] = [os.path.join(build, 'python%d.%d' % sys.version_info[:2]),
                    os.path.join(os.path.dirname(here), 'python')]
    if args.worker:
        worker(args)
        return

    env = dict(os.environ, KAVRO_NUM_THREADS=args.threads,
               PYTHONPATH=os.pathsep.join(sys.path[:2] + [os.environ.get('PYTHONPATH', '')]))
    cases = [c for c in args.cases.split(',') if c]
    cases += ['%sx%dx%d' % (n, args.rows_classes, args.rows_depth)
              for n in args.rows.split(',') if n]
    import sklearn
    print('ours with KAVRO_NUM_THREADS=%s, theirs scikit-learn %s (one thread); %d features, '
          'medians of %d, seconds of fit' % (args.threads, sklearn.__version__, args.features,
                                             args.repeats))
    print('%-22s %10s %10s %12s %10s' % ('rows x classes x depth', 'class', 'estimator',
                                          'scikit-learn', 'theirs/ours'))
    results = []
    for case in cases:
        times = {kind: [] for kind in KINDS}
        for _ in range(args.repeats):
            for kind in KINDS:
                times[kind].append(run_one(args, kind, case, env))
        medians = {kind: median(times[kind]) for kind in KINDS}
        ours, theirs = medians['class'], medians['sklearn']
        ratio = '-' if ours is None else (
            '> %.1f' % (args.timeout / ours) if theirs is None else '%.1f' % (theirs / ours))
        print('%-22s %10s %10s %12s %10s' % (case, show(ours, args.timeout),
                                             show(medians['estimator'], args.timeout),
                                             show(theirs, args.timeout), ratio))
        sys.stdout.flush()
        results.append({'case': case, 'seconds': times, 'timeout': args.timeout})
    if args.json:
        with open(args.json, 'w') as out:
            json.dump({'threads': args.threads, 'features': args.features, 'results': results},
                      out, indent=1)


if __name__ == '__main__':
    main()
