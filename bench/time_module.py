"""Times kavro_decision_tree end to end under Python 2.7: one fit and a few
predictions on one data file, in a process of its own (so that its memory
belongs to this one fit). Run by compare_sklearn.py, which writes the data file
and reads the JSON line printed here; not meant to be run by hand, though

    PYTHONPATH=<build>/python2.7:<build>/tests/python/support/python2.7 python2.7 bench/time_module.py \
        --data FILE --n N --features F --depth D --input lists

works.

The inputs are built the way a caller builds them, from the file's raw float32
and int32 arrays, with the cyclic garbage collector disabled: with it enabled,
Python 2 spends more time traversing the growing list of lists than the module
spends on the whole fit. A full collection afterwards, outside the timed region,
leaves nothing young for the collector to traverse during the timings, and the
collector is enabled again while they run, as in a normal program.

  --input lists    rows are lists of floats, labels a list of ints
  --input buffers  rows are buffer_exporter.Exporter objects (4-byte 'f' items,
                   read through the buffer protocol), labels one 'i' Exporter;
                   array.array does not export new-style buffers in Python 2.7

Measured:
  fit_s          KavroDecisionTree(D).fit(x, y): conversion and growth
  predict_s      model.predict(x), median of --repeats
  convert_s      the same predict(x) on a model whose root is a leaf (max_depth 1):
                 the conversion of x and the building of the result list alone
                 (median of --repeats, alternated with predict_s)
  rss_before_kb  resident memory just before the fit, the inputs built and the
                 worker pool started by a fit of the first 3,000 rows
  peak_kb        peak resident memory during the fit: the kernel's high-water
                 mark (VmHWM), reset just before the fit where the kernel allows
                 (peak_reset); otherwise the peak since the process started,
                 which the building of the inputs may have set. Not ru_maxrss:
                 on Linux that keeps the parent's peak across fork and exec,
                 and the parent here holds numpy, scikit-learn and the data.
  rss_after_del_kb
                 resident memory after the timings, once both models are
                 deleted and a collection has run: what the fit and the
                 predictions left in the process (the inputs are still held,
                 as they were for rss_before_kb)
"""
import argparse
import array
import gc
import json
import os
import resource
import sys
import time


def current_rss_kb():
    with open('/proc/self/statm') as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf('SC_PAGE_SIZE') // 1024


def reset_peak_rss():
    """Lowers the high-water mark to the current resident size; False where
    /proc/self/clear_refs refuses (kernels before 4.0, some sandboxes)."""
    try:
        with open('/proc/self/clear_refs', 'w') as clear_refs:
            clear_refs.write('5')
        return True
    except (IOError, OSError):
        return False


def peak_rss_kb():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def median(values):
    values = sorted(values)
    m = len(values) // 2
    return values[m] if len(values) % 2 else (values[m - 1] + values[m]) / 2.0


def build_inputs(path, n, f, kind):
    with open(path, 'rb') as data:
        raw = data.read()
    x_bytes = n * f * 4
    if len(raw) != x_bytes + n * 4:
        raise SystemExit('%s: %d bytes, expected %d' % (path, len(raw), x_bytes + n * 4))
    labels = array.array('i')
    labels.fromstring(raw[x_bytes:])
    labels = labels.tolist()
    if kind == 'lists':
        values = array.array('f')
        values.fromstring(raw[:x_bytes])
        x = [values[i * f:(i + 1) * f].tolist() for i in xrange(n)]
        y = labels
        del values
    else:
        import buffer_exporter
        exporter = buffer_exporter.Exporter
        row_bytes = f * 4
        x = [exporter(raw[i * row_bytes:(i + 1) * row_bytes], 'f', 4, (f,), (4,))
             for i in xrange(n)]
        y = exporter(raw[x_bytes:], 'i', 4, (n,), (4,))
    return x, y, labels


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--data', required=True)
    parser.add_argument('--n', type=int, required=True)
    parser.add_argument('--features', type=int, required=True)
    parser.add_argument('--depth', type=int, required=True)
    parser.add_argument('--input', choices=('lists', 'buffers'), default='lists')
    parser.add_argument('--repeats', type=int, default=3)
    args = parser.parse_args()

    from kavro_decision_tree import KavroDecisionTree

    gc.disable()
    x, y, labels = build_inputs(args.data, args.n, args.features, args.input)
    gc.collect()
    gc.enable()

    # The worker pool starts with the first fit of a process that needs it (its
    # threads' stacks, the allocator's per-thread arenas: about 1.4 MiB, once
    # per process); a small fit pays that before the measured one.
    KavroDecisionTree(args.depth).fit(x[:3000], labels[:3000])
    gc.collect()

    model = KavroDecisionTree(args.depth)
    peak_reset = reset_peak_rss()
    rss_before_kb = current_rss_kb()
    start = time.time()
    model.fit(x, y)
    fit_s = time.time() - start
    peak_kb = peak_rss_kb()

    # A root that is a leaf: predict converts every row, then labels it at once.
    trivial = KavroDecisionTree(1)
    trivial.fit(x[:3], labels[:3])

    predict_times, convert_times = [], []
    predicted = None
    for _ in range(args.repeats):
        start = time.time()
        predicted = model.predict(x)
        predict_times.append(time.time() - start)
        start = time.time()
        trivial.predict(x)
        convert_times.append(time.time() - start)

    hits = sum(1 for p, t in zip(predicted, labels) if p == t)
    del model, trivial, predicted
    gc.collect()
    rss_after_del_kb = current_rss_kb()
    json.dump({
        'fit_s': fit_s,
        'predict_s': median(predict_times),
        'convert_s': median(convert_times),
        'rss_before_kb': rss_before_kb,
        'peak_kb': peak_kb,
        'peak_reset': peak_reset,
        'rss_after_del_kb': rss_after_del_kb,
        'train_accuracy': float(hits) / len(labels),
        'threads': os.environ.get('KAVRO_NUM_THREADS', ''),
    }, sys.stdout)
    sys.stdout.write('\n')


if __name__ == '__main__':
    main()
