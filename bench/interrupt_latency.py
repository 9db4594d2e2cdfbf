"""How fast Ctrl-C stops a fit, and what looking for it costs. Python 2.7, with
the module on PYTHONPATH:

    PYTHONPATH=build/python2.7 python2.7 bench/interrupt_latency.py
    PYTHONPATH=build/python2.7 python2.7 bench/interrupt_latency.py --overhead OLD_BUILD

Latency: one process builds n x f rows of floats as lists and fits them without
interruption (depth 0), which gives the fit's duration; then, for delays spread
over the conversion and the growth, a helper process sends this process a real SIGINT that long
after the fit starts, and the time from the signal to the KeyboardInterrupt
caught here is recorded. Delays shorter than the conversion of the rows (timed
as a predict on a model whose root is a leaf) count as "during conversion",
the rest as "during growth". Medians and maxima of each group are printed.

Overhead (--overhead DIR): one process loads both the module on PYTHONPATH and
the module built in DIR (an earlier version, without the checks), and fits the
same rows with each in turn, the order alternating; the median ratio of the
pairs is printed. Pairs taken back to back cancel most of the drift that other
work on the machine causes.
"""
from __future__ import print_function

import argparse
import gc
import os
import random
import signal
import subprocess
import sys
import time

# Says it is ready, reads the time the fit starts, sleeps until `delay` after
# it, sends SIGINT and prints when it sent it.
KILLER = ("import os, signal, sys, time\n"
          "pid, delay = int(sys.argv[1]), float(sys.argv[2])\n"
          "sys.stdout.write('ready\\n')\n"
          "sys.stdout.flush()\n"
          "at = float(sys.stdin.readline()) + delay\n"
          "time.sleep(max(0.0, at - time.time()))\n"
          "sent = time.time()\n"
          "os.kill(pid, signal.SIGINT)\n"
          "sys.stdout.write(repr(sent))\n")


def median(values):
    values = sorted(values)
    m = len(values) // 2
    return values[m] if len(values) % 2 else (values[m - 1] + values[m]) / 2.0


def build_inputs(n, f, classes, seed=20261215):
    """Rows of floats in [0, 1), every fourth feature one of 16 values (runs of
    ties); labels mostly a function of three features, one in ten random."""
    rng = random.Random(seed)
    x = []
    y = []
    gc.disable()  # the collector would traverse the growing lists again and again
    try:
        for _ in range(n):
            row = [rng.random() for _ in range(f)]
            for j in range(3, f, 4):
                row[j] = float(int(row[j] * 16)) / 16
            x.append(row)
            score = 0.5 * row[0] + 0.3 * row[1] + 0.2 * row[2]
            y.append(rng.randrange(classes) if rng.random() < 0.1 else int(score * classes) % classes)
    finally:
        gc.enable()
    gc.collect()
    return x, y


def timed_fit(model_class, x, y, depth):
    model = model_class(depth)
    start = time.time()
    model.fit(x, y)
    return time.time() - start


def latency(args):
    from kavro_decision_tree import KavroDecisionTree
    x, y = build_inputs(args.n, args.features, args.classes)
    fit_s = median([timed_fit(KavroDecisionTree, x, y, args.depth) for _ in range(args.fits)])
    leaf = KavroDecisionTree(1)
    leaf.fit(x[:3], y[:3])
    start = time.time()
    leaf.predict(x)
    convert_s = time.time() - start
    print('fit %.3f s (median of %d), conversion of x %.3f s' % (fit_s, args.fits, convert_s))

    signal.signal(signal.SIGINT, signal.default_int_handler)
    groups = {'during conversion': [], 'during growth': []}
    model = KavroDecisionTree(args.depth)
    for repeat in range(args.repeats):
        delays = [convert_s * q for q in (0.25, 0.5, 0.75)]
        delays += [convert_s + (fit_s - convert_s) * (k + 0.5) / args.points
                   for k in range(args.points)]
        for delay in delays:
            killer = subprocess.Popen([sys.executable, '-c', KILLER, str(os.getpid()), repr(delay)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      close_fds=True)
            killer.stdout.readline()
            killer.stdin.write(('%r\n' % time.time()).encode())
            killer.stdin.flush()
            caught = None
            try:
                try:
                    model.fit(x, y)
                except KeyboardInterrupt:
                    caught = time.time()
                sent = float(killer.stdout.read())
                killer.wait()
                time.sleep(0.05)  # a signal that came after the fit is handled here
            except KeyboardInterrupt:
                killer.wait()
            if caught is None:
                print('  delay %.3f s: the fit ended before the signal' % delay)
                continue
            group = 'during conversion' if delay < convert_s else 'during growth'
            groups[group].append(caught - sent)
    for group in ('during conversion', 'during growth'):
        values = groups[group]
        if values:
            print('%-18s %3d signals: median %.1f ms, max %.1f ms' %
                  (group, len(values), 1000 * median(values), 1000 * max(values)))


def load_class(build_dir):
    """KavroDecisionTree of the module built in build_dir. Each build's module
    is its own shared object with its own type and pool, so two of them can
    live in one process; the entry in sys.modules is dropped first, or the
    second would be initialised into the first one's module object."""
    import imp
    sys.modules.pop('kavro_decision_tree', None)
    folder = os.path.join(build_dir, 'python2.7')
    if not os.path.isdir(folder):
        folder = build_dir  # a build from before the per-interpreter folders
    path = os.path.join(folder, 'kavro_decision_tree.so')
    return imp.load_dynamic('kavro_decision_tree', path).KavroDecisionTree


def overhead(args):
    from kavro_decision_tree import KavroDecisionTree as with_checks
    without = load_class(args.overhead)
    x, y = build_inputs(args.n, args.features, args.classes)
    modules = [('with checks', with_checks), ('without', without)]
    times = dict((name, []) for name, _ in modules)
    ratios = []
    for round_ in range(args.rounds):
        pair = {}
        for name, model_class in modules if round_ % 2 == 0 else reversed(modules):
            pair[name] = timed_fit(model_class, x, y, args.depth)
            times[name].append(pair[name])
        ratios.append(pair['with checks'] / pair['without'])
    for name, _ in modules:
        print('%-12s fit median %.3f s over %d fits' % (name, median(times[name]), len(times[name])))
    ratio = median(ratios)
    print('with / without, median of %d alternated pairs: %.4f (%+.2f %%)' %
          (len(ratios), ratio, 100 * (ratio - 1)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--n', type=int, default=500000)
    parser.add_argument('--features', type=int, default=20)
    parser.add_argument('--classes', type=int, default=5)
    parser.add_argument('--depth', type=int, default=0)
    parser.add_argument('--fits', type=int, default=3, help='uninterrupted fits per process')
    parser.add_argument('--points', type=int, default=8, help='signal delays in growth per repeat')
    parser.add_argument('--repeats', type=int, default=2)
    parser.add_argument('--rounds', type=int, default=8, help='pairs of fits (--overhead)')
    parser.add_argument('--overhead', metavar='OLD_BUILD')
    args = parser.parse_args()
    if args.overhead:
        overhead(args)
    else:
        latency(args)


if __name__ == '__main__':
    main()
