"""Extra peak memory of one fit, as a multiple of the input, from a float32
numpy array (read in place) and from lists. Python 3 with numpy:

    python3 bench/fit_memory.py --build-dir BUILD [--shapes 50000x16x4,500000x20x5]
        [--depths 8,0] [--threads 2,1] [--kinds numpy,lists,core,core_weights]

The input is what the learner reads: n * f float32 values plus n int32 labels.
"Extra" is the kernel's high-water mark of resident memory during the fit
(reset just before it through /proc/self/clear_refs) minus the resident
memory just before it, with the inputs built and a small fit of the same model
done first, so that the pool's threads and the module's first allocations are
not counted. Each figure comes from a fresh process with KAVRO_NUM_THREADS set,
the pool being sized once per process. The data are those of the other
benchmarks (bench/threads_bench.py's inputs). Peaks do not depend on the
machine's load: one run of each configuration is enough.
"""
from __future__ import print_function

import argparse
import ctypes
import gc
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(build_dir, n, f, classes, depth, kind):
    sys.path.insert(0, os.path.join(build_dir, 'python%d.%d' % sys.version_info[:2]))
    sys.path.insert(0, HERE)
    import numpy as np
    from threads_bench import inputs
    from time_module import current_rss_kb, peak_rss_kb, reset_peak_rss
    from kavro_decision_tree import KavroDecisionTree

    x, y = inputs(n, f, classes)
    x = np.ascontiguousarray(x, dtype=np.float32)
    if kind == 'lists':
        x, y = x.tolist(), y.tolist()
    if kind.startswith('core'):
        # The package's native growth at scikit-learn's defaults, without or
        # with sample weights (made before the fit: part of the input).
        from kavro_tree import _core
        weights = 1.0 + (np.arange(n) % 3) if kind == 'core_weights' else None

        class model(object):
            @staticmethod
            def fit(x, y):
                return _core.grow(x, y, classes, None if weights is None else weights[:len(y)],
                                  max_depth=depth)
    else:
        model = KavroDecisionTree(depth)
    model.fit(x[:2000], y[:2000])
    gc.collect()
    try:
        ctypes.CDLL('libc.so.6').malloc_trim(0)
    except (OSError, AttributeError):
        pass
    if not reset_peak_rss():
        raise SystemExit('/proc/self/clear_refs refused: no peak of the fit alone')
    before_kb = current_rss_kb()
    model.fit(x, y)
    return (peak_rss_kb() - before_kb) * 1024.0 / (n * (f + 1) * 4)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--build-dir', required=True, help='where the built module is')
    parser.add_argument('--shapes', default='50000x16x4,500000x20x5',
                        help='n x features x classes, comma-separated')
    parser.add_argument('--depths', default='8,0', help='max_depth values (0: no limit)')
    parser.add_argument('--threads', default='2,1', help='KAVRO_NUM_THREADS values')
    parser.add_argument('--kinds', default='numpy,lists',
                        help="what to fit: numpy, lists (the class), core, core_weights "
                             "(kavro_tree._core.grow at scikit-learn's defaults)")
    parser.add_argument('--measure', nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        build_dir, n, f, classes, depth, kind = args.measure
        print(json.dumps(measure(build_dir, int(n), int(f), int(classes), int(depth), kind)))
        return
    kinds = args.kinds.split(',')
    print('| n x f x classes | depth | threads | %s |' % ' | '.join(kinds))
    print('|---|---|---|%s' % ('---|' * len(kinds)))
    for shape in args.shapes.split(','):
        n, f, classes = (int(part) for part in shape.split('x'))
        for depth in args.depths.split(','):
            for threads in args.threads.split(','):
                row = []
                for kind in kinds:
                    env = dict(os.environ, KAVRO_NUM_THREADS=threads)
                    out = subprocess.check_output(
                        [sys.executable, os.path.abspath(__file__), '--build-dir', args.build_dir,
                         '--measure', os.path.abspath(args.build_dir), str(n), str(f),
                         str(classes), depth, kind], env=env)
                    row.append(json.loads(out.decode()))
                print('| %d x %d x %d | %s | %s | %s |' % (n, f, classes, depth, threads,
                                                     ' | '.join('%.2f' % v for v in row)))
                sys.stdout.flush()


if __name__ == '__main__':
    main()
