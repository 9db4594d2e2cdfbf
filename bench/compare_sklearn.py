#!/usr/bin/python3
"""kavro_decision_tree (Python 2.7) beside scikit-learn's DecisionTreeClassifier
(Python 3), on the same synthetic data, fit and predict, with peak memory.

Runs under Debian's python3 with python3-numpy and python3-sklearn; scripts/bench.sh
installs them, builds the module and calls this script:

    python3 bench/compare_sklearn.py --build-dir BUILD [--shapes 2000x8x3,50000x16x4]
        [--depths 8,0] [--repeats 3] [--threads 2,1] [--no-buffers] [--json FILE]

The data of each shape is generated here with numpy and written once to a
temporary binary file (float32 rows, then int32 labels, little-endian) that
both interpreters read; the values are those of bench/learner_bench.cpp. Every
measurement runs in a fresh process: ours via bench/time_module.py under Python
2.7 (PYTHON2, or discovered), theirs via this script's --sklearn-worker mode, so
each fit's peak memory is its own. Ours and theirs alternate within each
repetition; the tables show medians over the repetitions.

Depth limits mean different things: our max_depth counts levels of nodes, the
root being level 1, scikit-learn's counts edges. Our 8 is their 7, our 0 (no
limit) their None. Their estimator is DecisionTreeClassifier(criterion="gini",
max_depth=D, min_samples_split=3, random_state=0): like ours, a node of fewer
than 3 samples is a leaf. Each side gets its natural input: ours lists of lists
of floats (or row buffers), theirs a float32 numpy array, so our fit and predict
times include the conversion of Python objects and theirs include none.

"convert" is predict on a model whose root is a leaf: the conversion of x and
the building of the result list, without any walk. "extra" memory is the peak
resident memory of the fit's process minus its resident memory just before the
fit (the inputs already built), compared with the converted input: n*f*4 bytes
of float32 values plus n*4 bytes of int32 labels. The peak is the kernel's
high-water mark (VmHWM), reset just before the fit through
/proc/self/clear_refs; ru_maxrss would not do, because Linux carries a parent's
peak over into a child across fork and exec, and this process, holding numpy,
scikit-learn and the data, is every worker's parent. A "*" marks figures whose
mark could not be reset (peak since the worker started).
"""
import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The same memory probes for both sides (the module imports only the standard library).
from time_module import current_rss_kb, peak_rss_kb, reset_peak_rss

HERE = os.path.dirname(os.path.abspath(__file__))

DEFAULT_SHAPES = '2000x8x3,50000x16x4,500000x20x5'

# --- synthetic data, value for value the generator of learner_bench.cpp -----

GOLDEN = 0x9E3779B97F4A7C15
SEED = 20240605


def draw(np, stream, k):
    """splitmix64's finaliser over a Weyl sequence, for the uint64 array k."""
    u = np.uint64
    z = u(GOLDEN) * ((u(stream) << u(40)) + k + u(1)) + u(SEED)
    z ^= z >> u(30)
    z *= u(0xBF58476D1CE4E5B9)
    z ^= z >> u(27)
    z *= u(0x94D049BB133111EB)
    z ^= z >> u(31)
    return z


def synthetic(n, f, c):
    """n rows of f features in [0, 1) (every fourth feature takes one of 16
    values), labels 0..c-1 from integer-weighted sums of the centred values,
    one in ten random."""
    import numpy as np
    u = np.uint64
    weights = (draw(np, 2, np.arange(c * f, dtype=u)) >> u(60)).astype(np.int64) - 8
    weights = weights.reshape(c, f)
    coarse = np.arange(f) % 4 == 3
    x = np.empty((n, f), dtype=np.float32)
    y = np.empty(n, dtype=np.int32)
    chunk = 50000
    for begin in range(0, n, chunk):
        end = min(n, begin + chunk)
        k = np.arange(begin * f, end * f, dtype=u).reshape(end - begin, f)
        r = draw(np, 1, k) >> u(40)
        r[:, coarse] = (r[:, coarse] >> u(20)) << u(20)
        x[begin:end] = r.astype(np.float32) / np.float32(16777216.0)
        scores = (r.astype(np.int64) - (1 << 23)) @ weights.T
        labels = np.argmax(scores, axis=1)  # the lowest class among equal scores
        i = np.arange(begin, end, dtype=u)
        noisy = (draw(np, 3, i) >> u(32)) % u(10) == 0
        random_labels = (draw(np, 4, i) >> u(32)) % u(c)
        labels[noisy] = random_labels[noisy].astype(labels.dtype)
        y[begin:end] = labels
    return x, y


def write_data(path, n, f, c):
    x, y = synthetic(n, f, c)
    with open(path, 'wb') as out:
        out.write(x.astype('<f4').tobytes())
        out.write(y.astype('<i4').tobytes())


# --- scikit-learn worker (a process of its own per measurement) -------------


def sklearn_worker(args):
    import numpy as np
    from sklearn.tree import DecisionTreeClassifier
    n, f = args.n, args.features
    raw = np.fromfile(args.data, dtype=np.uint8)
    x = np.ascontiguousarray(raw[:n * f * 4].view('<f4').reshape(n, f))
    y = raw[n * f * 4:].view('<i4').copy()
    del raw
    their_depth = None if args.depth == 0 else args.depth - 1
    model = DecisionTreeClassifier(criterion='gini', max_depth=their_depth,
                                   min_samples_split=3, random_state=0)
    peak_reset = reset_peak_rss()
    rss_before_kb = current_rss_kb()
    start = time.perf_counter()
    model.fit(x, y)
    fit_s = time.perf_counter() - start
    peak_kb = peak_rss_kb()
    times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        predicted = model.predict(x)
        times.append(time.perf_counter() - start)
    json.dump({
        'fit_s': fit_s,
        'predict_s': statistics.median(times),
        'rss_before_kb': rss_before_kb,
        'peak_kb': peak_kb,
        'peak_reset': peak_reset,
        'train_accuracy': float((predicted == y).mean()),
        'nodes': int(model.tree_.node_count),
        'depth': int(model.get_depth()),
    }, sys.stdout)
    sys.stdout.write('\n')


# --- driver -----------------------------------------------------------------


def python2_works(candidate):
    try:
        return subprocess.run([candidate, '-c', 'import sys; sys.exit(sys.version_info[:2] != (2, 7))'],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def find_python2():
    candidates = []
    if os.environ.get('PYTHON2'):
        return os.environ['PYTHON2']
    candidates += [p for p in (shutil.which('python2.7'), shutil.which('python2')) if p]
    try:
        root = subprocess.run(['pyenv', 'root'], capture_output=True, text=True).stdout.strip()
    except OSError:
        root = ''
    root = root or os.path.expanduser('~/.pyenv')
    candidates += sorted(glob.glob(os.path.join(root, 'versions', '2.7*', 'bin', 'python2.7')),
                         reverse=True)
    for candidate in candidates:
        if python2_works(candidate):
            return candidate
    sys.exit('no Python 2.7 interpreter found: set PYTHON2')


def run_json(command, env=None):
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit('failed: %s\n%s' % (' '.join(command), result.stderr))
    return json.loads(result.stdout.strip().splitlines()[-1])


def parse_shapes(text):
    shapes = []
    for item in text.split(','):
        n, f, c = (int(v) for v in item.lower().split('x'))
        shapes.append((n, f, c))
    return shapes


def seconds(value):
    return '%.3f s' % value if value >= 0.1 else '%.1f ms' % (value * 1000)


def mib(kb):
    return '%.1f MiB' % (kb / 1024.0)


def print_tables(results, threads, with_buffers):
    """Markdown tables of the medians; results maps (shape, depth) to lists of
    per-repetition records by series name."""
    med = lambda rows, key: statistics.median(r[key] for r in rows)
    first_t = threads[0]

    print('\n### fit (conversion included for ours), median of %d' % len(next(iter(results.values()))['sklearn']))
    header = ['n x f x classes', 'depth ours/theirs']
    for t in threads:
        header.append('ours lists, %s thr' % t)
    if with_buffers:
        header.append('ours buffers, %s thr' % first_t)
    header.append('scikit-learn')
    for t in threads:
        header.append('ours/theirs %s thr' % t)
    print('| ' + ' | '.join(header) + ' |')
    print('|' + '---|' * len(header))
    for (shape, depth), series in results.items():
        theirs = med(series['sklearn'], 'fit_s')
        row = ['%d x %d x %d' % shape, '%d / %s' % (depth, 'None' if depth == 0 else depth - 1)]
        for t in threads:
            row.append(seconds(med(series['lists-%s' % t], 'fit_s')))
        if with_buffers:
            row.append(seconds(med(series['buffers-%s' % first_t], 'fit_s')))
        row.append(seconds(theirs))
        for t in threads:
            row.append('%.3f' % (med(series['lists-%s' % t], 'fit_s') / theirs))
        print('| ' + ' | '.join(row) + ' |')

    print('\n### predict on the training rows, median')
    header = ['n x f x classes', 'depth ours/theirs', 'ours lists', 'convert alone',
              'predict/convert']
    if with_buffers:
        header += ['ours buffers', 'convert buffers']
    header += ['scikit-learn', 'ours/theirs']
    print('| ' + ' | '.join(header) + ' |')
    print('|' + '---|' * len(header))
    for (shape, depth), series in results.items():
        ours = series['lists-%s' % first_t]
        row = ['%d x %d x %d' % shape, '%d / %s' % (depth, 'None' if depth == 0 else depth - 1),
               seconds(med(ours, 'predict_s')), seconds(med(ours, 'convert_s')),
               '%.2f' % statistics.median(r['predict_s'] / r['convert_s'] for r in ours)]
        if with_buffers:
            buffers = series['buffers-%s' % first_t]
            row += [seconds(med(buffers, 'predict_s')), seconds(med(buffers, 'convert_s'))]
        theirs = med(series['sklearn'], 'predict_s')
        row += [seconds(theirs), '%.2f' % (med(ours, 'predict_s') / theirs)]
        print('| ' + ' | '.join(row) + ' |')

    print('\n### peak memory of the fit: extra = peak - resident before the fit; input = n*f*4 + n*4;'
          ' after del = resident once the models are deleted - resident before the fit')
    header = ['n x f x classes', 'depth ours/theirs', 'input']
    for t in threads:
        header.append('ours extra, %s thr (x input)' % t)
    header += ['ours peak', 'ours after del (x input)', 'scikit-learn extra (x input)',
               'scikit-learn peak',
               'train accuracy ours / theirs', 'their nodes']
    print('| ' + ' | '.join(header) + ' |')
    print('|' + '---|' * len(header))
    for (shape, depth), series in results.items():
        n, f, _ = shape
        input_kb = (n * f * 4 + n * 4) / 1024.0
        row = ['%d x %d x %d' % shape, '%d / %s' % (depth, 'None' if depth == 0 else depth - 1),
               mib(input_kb)]
        def extra(rows):
            kb = statistics.median(r['peak_kb'] - r['rss_before_kb'] for r in rows)
            mark = '' if all(r['peak_reset'] for r in rows) else '*'
            return '%s (%.2f)%s' % (mib(kb), kb / input_kb, mark)
        for t in threads:
            row.append(extra(series['lists-%s' % t]))
        row.append(mib(med(series['lists-%s' % first_t], 'peak_kb')))
        kept_kb = statistics.median(r['rss_after_del_kb'] - r['rss_before_kb']
                                    for r in series['lists-%s' % first_t])
        row.append('%s (%.2f)' % (mib(kept_kb), kept_kb / input_kb))
        row += [extra(series['sklearn']), mib(med(series['sklearn'], 'peak_kb')),
                '%.4f / %.4f' % (med(series['lists-%s' % first_t], 'train_accuracy'),
                                 med(series['sklearn'], 'train_accuracy')),
                '%d' % med(series['sklearn'], 'nodes')]
        print('| ' + ' | '.join(row) + ' |')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build-dir', required=True,
                        help='build folder (its python2.7/ holds kavro_decision_tree.so)')
    parser.add_argument('--shapes', default=DEFAULT_SHAPES, help='n x features x classes, comma-separated')
    parser.add_argument('--depths', default='8,0', help='our max_depth values (0: no limit)')
    parser.add_argument('--repeats', type=int, default=3)
    parser.add_argument('--threads', default='2,1', help='KAVRO_NUM_THREADS values for our fits')
    parser.add_argument('--no-buffers', action='store_true', help='skip the row-buffer series')
    parser.add_argument('--json', help='also write every measurement to this file')
    # Internal: one scikit-learn measurement.
    parser.add_argument('--sklearn-worker', action='store_true', help=argparse.SUPPRESS)
    parser.add_argument('--data', help=argparse.SUPPRESS)
    parser.add_argument('--n', type=int, help=argparse.SUPPRESS)
    parser.add_argument('--features', type=int, help=argparse.SUPPRESS)
    parser.add_argument('--depth', type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sklearn_worker:
        sklearn_worker(args)
        return

    import sklearn
    python2 = find_python2()
    build = os.path.abspath(args.build_dir)
    # The modules built for Python 2.7: <build>/python2.7/, and the test-only
    # ones in <build>/tests/python/support/python2.7/.
    support = os.path.join(build, 'tests', 'python', 'support', 'python2.7')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build, 'python2.7'), support]))
    check = subprocess.run([python2, '-c', 'import kavro_decision_tree'], env=env, capture_output=True)
    if check.returncode != 0:
        sys.exit('kavro_decision_tree does not import from %s:\n%s' % (build, check.stderr.decode()))
    with_buffers = not args.no_buffers
    if with_buffers and subprocess.run([python2, '-c', 'import buffer_exporter'], env=env,
                                       capture_output=True).returncode != 0:
        print('buffer_exporter is not built in %s: skipping row buffers' % support)
        with_buffers = False

    shapes = parse_shapes(args.shapes)
    depths = [int(d) for d in args.depths.split(',')]
    threads = args.threads.split(',')
    print('ours: %s (Python %s), theirs: scikit-learn %s (Python %s)' % (
        build, subprocess.run([python2, '-c', 'import platform; print(platform.python_version())'],
                              capture_output=True, text=True).stdout.strip(),
        sklearn.__version__, sys.version.split()[0]))

    results = {}
    records = []
    workdir = tempfile.mkdtemp(prefix='kavro-bench-')
    try:
        for n, f, c in shapes:
            path = os.path.join(workdir, 'data-%d-%d-%d.bin' % (n, f, c))
            write_data(path, n, f, c)
            common = ['--data', path, '--n', str(n), '--features', str(f), '--repeats', '3']
            for depth in depths:
                series = results.setdefault(((n, f, c), depth), {})
                for rep in range(args.repeats):
                    runs = [('lists-%s' % t, t, 'lists') for t in threads]
                    if with_buffers:
                        runs.append(('buffers-%s' % threads[0], threads[0], 'buffers'))
                    runs.append(('sklearn', None, None))
                    for name, t, kind in runs:
                        if name == 'sklearn':
                            record = run_json([sys.executable, os.path.abspath(__file__), '--build-dir', build,
                                               '--sklearn-worker', '--depth', str(depth)] + common)
                        else:
                            record = run_json([python2, os.path.join(HERE, 'time_module.py'),
                                               '--depth', str(depth), '--input', kind] + common,
                                              env=dict(env, KAVRO_NUM_THREADS=t))
                        series.setdefault(name, []).append(record)
                        record.update(name=name, n=n, features=f, classes=c, depth=depth, repetition=rep)
                        records.append(record)
                        print('  %d x %d x %d depth %d rep %d %-10s fit %s predict %s' % (
                            n, f, c, depth, rep, name, seconds(record['fit_s']),
                            seconds(record['predict_s'])), flush=True)
            os.remove(path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print_tables(results, threads, with_buffers)
    if args.json:
        with open(args.json, 'w') as out:
            json.dump(records, out, indent=1)


if __name__ == '__main__':
    main()
