"""What other Python threads get while the module works. Python 3 with numpy,
the module on PYTHONPATH:

    PYTHONPATH=build/python3.11 python3 bench/threads_bench.py
    PYTHONPATH=build/python3.11 python3 bench/threads_bench.py --baseline OLD_BUILD --parts c

Parts (--parts, default abd, plus c when --baseline is given):

a  Two threads each fit a model of their own on n x f rows of c classes (a
   float32 array), with KAVRO_NUM_THREADS=1 (in a child process, the pool
   being sized once per process), against the same two fits one after the
   other. Rounds alternate the order; the median ratio is printed, with the
   processors the process had and how often both fitting threads ran within
   the same tenth of a second (Linux).
b  A Python thread that sleeps 1 ms and counts, in a loop: its count over an
   idle stretch gives its rate, then the share of that rate it keeps during a
   fit and during a large predict (both on this, the main thread), and, for
   reference, during hashing that lets go of the lock (what remains is the
   cost of the processors that the work takes from the ticker).
c  predict of 100 rows (a float32 array, and lists) in a loop, in this build
   and in --baseline's build (an earlier version), both loaded into this
   process, alternated sample by sample; the median time per call of each and
   the median ratio of the pairs.
d  A fit on the main thread that a threading.Timer stops by sending SIGINT:
   the time from the timer's due time to the KeyboardInterrupt caught here,
   for dues spread over the fit; median and maximum.

Timings on a shared machine drift: compare figures of one run.
"""
from __future__ import print_function

import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np


def median(values):
    values = sorted(values)
    m = len(values) // 2
    return values[m] if len(values) % 2 else (values[m - 1] + values[m]) / 2.0


def inputs(n, f, classes, seed=20261215):
    """float32 rows, a quarter of the features with 16 values only (ties);
    labels mostly a function of three features, one in ten random."""
    rng = np.random.RandomState(seed)
    x = rng.random_sample((n, f)).astype(np.float32)
    x[:, 3::4] = np.floor(x[:, 3::4] * 16) / 16
    score = 0.5 * x[:, 0] + 0.3 * x[:, 1] + 0.2 * x[:, 2]
    y = (score * classes).astype(np.int64) % classes
    noisy = rng.random_sample(n) < 0.1
    y[noisy] = rng.randint(0, classes, size=int(noisy.sum()))
    return x, y


def model_class():
    from kavro_decision_tree import KavroDecisionTree
    return KavroDecisionTree


# (a) ------------------------------------------------------------------------

def thread_cpu_ticks(native_id):
    """Processor time of one thread of this process so far, in clock ticks
    (Linux), or None once it has ended."""
    try:
        with open('/proc/self/task/%d/stat' % native_id) as stat:
            fields = stat.read().rsplit(')', 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except (IOError, OSError):
        return None


def two_fits_child(args):
    """Runs in the child with KAVRO_NUM_THREADS=1; prints one JSON line."""
    cls = model_class()
    x, y = inputs(args.n, args.features, args.classes)
    cls(0).fit(x[:3000], y[:3000])  # starts the pool
    serial, threaded = [], []

    cpu = {'serial': [], 'threaded': []}

    def timed(name, work):
        start, start_cpu = time.time(), sum(os.times()[:2])
        work()
        wall = time.time() - start
        cpu[name].append((sum(os.times()[:2]) - start_cpu) / wall)
        return wall

    def one_after_the_other():
        return timed('serial', lambda: [cls(0).fit(x, y) for _ in range(2)])

    overlap = []

    def side_by_side():
        ids = []

        def fit():
            ids.append(threading.get_native_id())
            cls(0).fit(x, y)

        threads = [threading.Thread(target=fit) for _ in range(2)]

        def run():
            for thread in threads:
                thread.start()
            both = windows = 0
            previous = None
            while any(thread.is_alive() for thread in threads):
                time.sleep(0.1)
                now = [thread_cpu_ticks(i) for i in ids]
                if previous is not None and len(now) == 2 and None not in now:
                    grew = [a > b for a, b in zip(now, previous)]
                    windows += any(grew)
                    both += all(grew)
                previous = now
            for thread in threads:
                thread.join()
            if windows:
                overlap.append(both / windows)
        return timed('threaded', run)

    for round_ in range(args.rounds):
        if round_ % 2 == 0:
            serial.append(one_after_the_other())
            threaded.append(side_by_side())
        else:
            threaded.append(side_by_side())
            serial.append(one_after_the_other())
    print(json.dumps({'serial': serial, 'threaded': threaded, 'cpu': cpu, 'overlap': overlap}))


def part_a(args):
    env = dict(os.environ, KAVRO_NUM_THREADS='1')
    out = subprocess.check_output([sys.executable, __file__, '--child-a', '--n', str(args.n),
                                   '--features', str(args.features), '--classes',
                                   str(args.classes), '--rounds', str(args.rounds)], env=env)
    result = json.loads(out.decode().strip().splitlines()[-1])
    ratios = [t / s for t, s in zip(result['threaded'], result['serial'])]
    print('(a) two fits of %d x %d x %d, KAVRO_NUM_THREADS=1, %d rounds:' %
          (args.n, args.features, args.classes, args.rounds))
    print('    one after the other: median %.2f s; two threads: median %.2f s; '
          'ratio median %.2f (%s)' % (median(result['serial']), median(result['threaded']),
                                      median(ratios), ', '.join('%.2f' % r for r in ratios)))
    # Processor time over wall time: how many processors the fits had; on a
    # machine that other work keeps busy, two threads get less than two.
    print('    processors in use: one after the other %.2f, two threads %.2f (medians)' % (
        median(result['cpu']['serial']), median(result['cpu']['threaded'])))
    # Whatever the machine gives: in how many of the 0.1 s stretches in which
    # a fitting thread ran did both run (a lock that one fit held would make
    # them take turns)?
    if result['overlap']:
        print('    stretches of 0.1 s with both fitting threads running: median %.0f %% '
              'of those with either' % (100 * median(result['overlap'])))


# (b) ------------------------------------------------------------------------

class Ticker(object):
    def __init__(self):
        self.count = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

        self.last = time.time()
        self.longest_gap = 0.0

    def run(self):
        while not self.done.is_set():
            time.sleep(0.001)
            self.count += 1
            now = time.time()
            self.longest_gap = max(self.longest_gap, now - self.last)
            self.last = now

    def stop(self):
        self.done.set()
        self.thread.join()


def part_b(args):
    cls = model_class()
    x, y = inputs(args.n, args.features, args.classes)
    model = cls(0)
    model.fit(x[:3000], y[:3000])
    big = np.concatenate([x] * 4)  # a predict long enough to count over
    # The reference: work of the interpreter's own that lets go of the lock
    # (hashing a large buffer), for about as long. What the ticker loses there
    # is what the processors taken from it cost, not the lock.
    blob = os.urandom(1 << 26)

    def hashing(seconds):
        end = time.time() + seconds
        while time.time() < end:
            hashlib.sha256(blob).digest()

    ticker = Ticker()
    calls = (('fit', lambda: model.fit(x, y)), ('predict', lambda: model.predict(big)))
    kept = dict((name, []) for name in ('fit', 'predict', 'hashing'))
    gaps = dict((name, []) for name in ('fit', 'predict', 'hashing'))
    seconds = dict((name, []) for name in ('fit', 'predict'))
    try:
        for _ in range(args.rounds):
            for name, call in calls + (('hashing', lambda: hashing(median(seconds['fit']))),):
                before, start = ticker.count, time.time()
                time.sleep(1.0)
                idle_rate = (ticker.count - before) / (time.time() - start)
                before, start = ticker.count, time.time()
                ticker.longest_gap = 0.0
                call()
                elapsed = time.time() - start
                gaps[name].append(ticker.longest_gap)
                kept[name].append((ticker.count - before) / elapsed / idle_rate)
                if name in seconds:
                    seconds[name].append(elapsed)
    finally:
        ticker.stop()
    print('(b) a thread ticking every 1 ms keeps, of its idle rate (%d rounds):' % args.rounds)
    for name, what in (('fit', 'a fit of %d x %d' % (args.n, args.features)),
                       ('predict', 'a predict of %d rows' % len(big)),
                       ('hashing', 'sha256 of 64 MB buffers (lock let go), as long as the fit')):
        took = ' (%.2f s)' % median(seconds[name]) if name in seconds else ''
        print('    during %s%s: median %.0f %% (%s); longest wait between two ticks, '
              'median %.0f ms' % (what, took, 100 * median(kept[name]),
                                   ', '.join('%.0f' % (100 * k) for k in kept[name]),
                                   1000 * median(gaps[name])))


# (c) ------------------------------------------------------------------------

def load_class(build_dir):
    """KavroDecisionTree of the module built in build_dir. Each build's module
    is a shared object of its own, with its own type and pool, so two of them
    live in one process; the entry in sys.modules is dropped first, or the
    second would be initialised into the first one's module object."""
    import importlib.machinery
    import importlib.util
    import sysconfig
    folder = os.path.join(build_dir, 'python%d.%d' % sys.version_info[:2])
    if not os.path.isdir(folder):
        folder = build_dir  # a build from before the per-interpreter folders
    path = os.path.join(folder, 'kavro_decision_tree' + sysconfig.get_config_var('EXT_SUFFIX'))
    this_build = sys.modules.pop('kavro_decision_tree', None)
    try:
        loader = importlib.machinery.ExtensionFileLoader('kavro_decision_tree', path)
        module_spec = importlib.util.spec_from_file_location('kavro_decision_tree', path, loader=loader)
        module = importlib.util.module_from_spec(module_spec)
        loader.exec_module(module)
    finally:
        if this_build is not None:
            sys.modules['kavro_decision_tree'] = this_build
    return module.KavroDecisionTree


def part_c(args):
    builds = [('this build', model_class()), ('baseline', load_class(args.baseline))]
    x, y = inputs(20000, args.features, args.classes)
    rows = x[:100]
    batches = (('array', rows), ('lists', rows.tolist()))
    models = {}
    for name, cls in builds:
        models[name] = cls(0)
        models[name].fit(x, y)
    per_call = dict((name, {'array': [], 'lists': []}) for name, _ in builds)
    ratios = {'array': [], 'lists': []}
    for round_ in range(args.rounds * args.samples):
        for kind, batch in batches:
            pair = {}
            for name, _ in builds if round_ % 2 == 0 else reversed(builds):
                model = models[name]
                start = time.time()
                for _ in range(args.calls):
                    model.predict(batch)
                pair[name] = (time.time() - start) / args.calls
                per_call[name][kind].append(pair[name])
            ratios[kind].append(pair['this build'] / pair['baseline'])
    print('(c) predict of 100 rows in a loop, %d alternated samples of %d calls:' %
          (len(ratios['array']), args.calls))
    for kind, _ in batches:
        print('    %-6s this build %.1f us, baseline %.1f us a call; ratio median %.3f' % (
            kind, 1e6 * median(per_call['this build'][kind]),
            1e6 * median(per_call['baseline'][kind]), median(ratios[kind])))


# (d) ------------------------------------------------------------------------

def part_d(args):
    cls = model_class()
    x, y = inputs(args.n, args.features, args.classes)
    model = cls(0)
    start = time.time()
    model.fit(x, y)
    fit_s = time.time() - start
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    latencies = []
    try:
        for k in range(args.points):
            due_after = fit_s * (k + 0.5) / args.points
            timer = threading.Timer(due_after, os.kill, (os.getpid(), signal.SIGINT))
            caught = None
            try:
                try:
                    start = time.time()
                    timer.start()
                    model.fit(x, y)
                except KeyboardInterrupt:
                    caught = time.time()
                timer.join()
                time.sleep(0.05)  # a signal that came after the fit is handled here
            except KeyboardInterrupt:
                pass
            if caught is not None:
                latencies.append(caught - (start + due_after))
    finally:
        signal.signal(signal.SIGINT, previous)
    print('(d) SIGINT from a threading.Timer during a fit of %d x %d (%.2f s) on the main '
          'thread: %d of %d dues stopped it' % (args.n, args.features, fit_s, len(latencies),
                                                args.points))
    if latencies:
        print('    latency after the due time: median %.1f ms, max %.1f ms' % (
            1000 * median(latencies), 1000 * max(latencies)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--n', type=int, default=500000)
    parser.add_argument('--features', type=int, default=20)
    parser.add_argument('--classes', type=int, default=5)
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--points', type=int, default=10, help='SIGINT dues (d)')
    parser.add_argument('--calls', type=int, default=2000, help='predicts per sample (c)')
    parser.add_argument('--samples', type=int, default=7, help='samples per round (c)')
    parser.add_argument('--baseline', metavar='OLD_BUILD')
    parser.add_argument('--parts')
    parser.add_argument('--child-a', action='store_true', help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_a:
        return two_fits_child(args)
    parts = args.parts or ('abcd' if args.baseline else 'abd')
    if 'c' in parts and not args.baseline:
        parser.error('part c needs --baseline')
    for part in parts:
        {'a': part_a, 'b': part_b, 'c': part_c, 'd': part_d}[part](args)
        sys.stdout.flush()


if __name__ == '__main__':
    main()
