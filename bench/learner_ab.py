#!/usr/bin/python3
"""learner_bench of two builds, alternated, at several thread counts: the
medians of each and of the ratios of the pairs (this build over the other).

    python3 bench/learner_ab.py --new BUILD --old OTHER_BUILD
        [--threads 1,2,4,8,14] [--runs 5] [--filter REGEX] [--pin]
        [--extra LABEL=BUILD ...]

Each run is a fresh learner_bench process (KAVRO_NUM_THREADS=t) running the
benchmarks that --filter selects (by default the fits of 500,000 x 20 x 5 at
depth 8 and without a limit, 3 iterations each); a run's figure is a
benchmark's wall-clock time per iteration. Round k runs the thread counts
forward when k is even and backward when odd, and at each count the two
builds one after the other, the first alternating with the round (with
--extra, further builds join the rotation, each set against the old one):
the figures of a pair are seconds apart, so the pair's ratio is what to read
on a machine whose load changes. --pin runs a process with t threads on the
first t processors this process may use (taskset), both builds on the same
ones; thread counts above those processors are skipped.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run_once(build, threads, bench_filter, pin_cpus):
    with tempfile.NamedTemporaryFile(suffix='.json') as out:
        command = [os.path.join(build, 'bench', 'learner_bench'),
                   '--benchmark_filter=' + bench_filter,
                   '--benchmark_out=' + out.name, '--benchmark_out_format=json']
        if pin_cpus is not None:
            command = ['taskset', '-c', ','.join(map(str, pin_cpus))] + command
        env = dict(os.environ, KAVRO_NUM_THREADS=str(threads))
        # Its console table and context go nowhere: the figures come from the file.
        subprocess.check_call(command, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        with open(out.name) as written:
            report = json.load(written)
    times = {}
    for b in report['benchmarks']:
        if b.get('run_type', 'iteration') != 'iteration':
            continue
        scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b['time_unit']]
        name = b['name'].replace('/real_time', '').replace('/iterations:3', '')
        times[name] = b['real_time'] * scale
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--new', required=True, help='build folder of this build')
    parser.add_argument('--old', required=True, help='build folder to compare with')
    parser.add_argument('--threads', default='1,2,4,8,14')
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--filter', default='BM_Fit/n:500000/')
    parser.add_argument('--pin', action='store_true')
    parser.add_argument('--extra', action='append', default=[], metavar='LABEL=BUILD',
                        help='another build to run beside them, set against the old one')
    parser.add_argument('--json')
    args = parser.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    counts = [int(t) for t in args.threads.split(',')]
    skipped = [t for t in counts if t > len(allowed)]
    counts = [t for t in counts if t <= len(allowed)]
    if skipped:
        print('skipped: %s threads, more than the %d processors this process may use'
              % (', '.join(map(str, skipped)), len(allowed)))
    print('load average at the start: %.2f %.2f %.2f' % os.getloadavg(), flush=True)
    builds = [('new', args.new), ('old', args.old)] + [
        tuple(extra.split('=', 1)) for extra in args.extra]
    records = []
    for k in range(args.runs):
        for t in (counts if k % 2 == 0 else counts[::-1]):
            pin = allowed[:t] if args.pin else None
            turn = k % len(builds)
            for label, build in builds[turn:] + builds[:turn]:
                times = run_once(build, t, args.filter, pin)
                records.append({'round': k, 'threads': t, 'build': label, 'times': times})
                print('  round %d, %d threads, %s: %s' % (k, t, label, ', '.join(
                    '%s %.1f ms' % (name, 1000 * s) for name, s in sorted(times.items()))),
                    flush=True)
    print('load average at the end: %.2f %.2f %.2f' % os.getloadavg())
    names = sorted(records[0]['times'])
    print('\n| benchmark | threads | build | median | /old (median of pairs) | pairs |')
    print('|---|---|---|---|---|---|')
    for name in names:
        for t in counts:
            got = dict(((r['round'], r['build']), r['times'][name]) for r in records
                       if r['threads'] == t)
            old = [got[(k, 'old')] for k in range(args.runs)]
            for label, _ in builds:
                mine = [got[(k, label)] for k in range(args.runs)]
                ratios = [a / b for a, b in zip(mine, old)]
                print('| %s | %d | %s | %.1f ms | %.3f | %s |' % (
                    name, t, label, 1000 * statistics.median(mine), statistics.median(ratios),
                    ' '.join('%.2f' % r for r in ratios)))
    if args.json:
        with open(args.json, 'w') as out:
            json.dump(records, out, indent=1)


if __name__ == '__main__':
    sys.exit(main())
