"""KavroDecisionTree under an address-space limit.

When memory runs out in the middle of a call, the call must raise MemoryError
and leave everything usable: the interpreter goes on, the instance keeps the
tree of its last successful fit, and later calls (the worker pool's included)
work once memory is back. A length that is too large to reserve is no failure:
the items are converted by iteration.

Each case runs in a child interpreter, because the limit (RLIMIT_AS) binds the
whole process and a broken pool may hang. The child lowers the limit only a
little above what it already uses, and prints a report that the test reads.
Its pool has a fixed number of threads: each thread's stack and allocator
arena take room under the limit, so with a thread per processor the point
where each headroom fails would move with the machine.
Inputs repeat one row object, so the Python side costs little while the
module's copy of it does not fit.
"""
import ast
import os
import re
import subprocess
import sys
import unittest

from suite_helpers import sanitizer_loaded


# The children's pool size (KAVRO_NUM_THREADS) where a case does not set its own.
POOL_THREADS = 4

# What every child starts with. A hang ends the child by SIGALRM.
PRELUDE = r'''
import resource, signal, sys
import kavro_decision_tree
import suite_helpers
K = kavro_decision_tree.KavroDecisionTree
signal.alarm(120)
SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
MB = 1 << 20

def vm_size():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmSize:'):
                return int(line.split()[1]) * 1024

def limit(headroom):
    """Lets the process grow by `headroom` bytes from its present size."""
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, HARD))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))

def outcome(call):
    """'ok', or the type and message of what call() raised."""
    result = suite_helpers.outcome(call)
    return 'ok' if result[0] == 'ok' else '%s: %s' % (result[1].__name__, result[2])

def answers(model, rows=None):
    """What predict says for the probe rows: labels, or the error's words."""
    try:
        return model.predict(PROBE if rows is None else rows)
    except ValueError as error:
        return 'ValueError: %s' % error

def trained(x, y):
    return suite_helpers.trained(0, x, y)

# Rows that need the worker pool: features times samples reach its grain.
def wide_set(n, width=16):
    x = [[float((i * 7919 + j * 31) % 1000) for j in range(width)] for i in range(n)]
    return x, [int(row[0] < 500) for row in x]

SMALL_X = [[float(i % 7), float(i % 5)] for i in range(40)]
SMALL_Y = [(i % 7 + i % 5) % 3 for i in range(40)]
PROBE = [[float(a), float(b)] + [0.0] * 14 for a in range(-1, 8) for b in range(-1, 6)]

class Marker(object):
    """The last label (or value): notes that every argument was converted, and
    runs `then`."""
    def __init__(self, then=None):
        self.reached = False
        self.then = then
    def __int__(self):
        self.reached = True
        if self.then is not None:
            self.then()
        return 1
    def __float__(self):
        return float(self.__int__())

report = {}
'''

# The pool is started first (its threads reserve their stacks), then a fit or a
# predict whose converted input cannot fit in the limit.
CONVERSION = r'''
trained(*wide_set(2000))  # starts the worker pool
model = trained(SMALL_X, SMALL_Y)
expected = answers(model)
retrained = answers(trained(SMALL_X[::-1], SMALL_Y[::-1]))
row = [0.5] * 64
huge_x = [row] * (1 << 20)  # about 300 MB once converted
marker = Marker()
huge_y = [0] * (len(huge_x) - 1) + [marker]
limit(100 * MB)
report['fit'] = outcome(lambda: model.fit(huge_x, huge_y))
report['labels reached'] = marker.reached
report['predict'] = outcome(lambda: model.predict(huge_x))
report['keeps its tree'] = answers(model) == expected
garbage = [float(i) for i in range(100000)]  # the interpreter goes on
report['refit under the limit'] = outcome(lambda: model.fit(SMALL_X[::-1], SMALL_Y[::-1]))
report['refit predicts'] = answers(model) == retrained
'''

# Every argument converts; the limit drops to `headroom` above the process's
# size as the last label is read, so only the learner meets it.
TRAINING = r'''
trained(*wide_set(2000))
x, y = wide_set(100000)
headroom = [0]
marker = Marker(then=lambda: limit(headroom[0]))
y[-1] = marker
model = trained(SMALL_X, SMALL_Y)
expected = answers(model, x[:200])
report['sweep'] = []
for mb in (0, 1, 2, 4, 8, 16, 32, 64, 128):
    headroom[0] = mb * MB
    marker.reached = False
    result = outcome(lambda: model.fit(x, y))
    unlimit()
    if result == 'ok':
        expected = answers(model, x[:200])
    report['sweep'].append((mb, result, marker.reached, answers(model, x[:200]) == expected))
report['fit after the sweep'] = outcome(lambda: trained(*wide_set(2000)))
'''

# A fresh process whose first parallel fit meets the limit: the pool is set up
# under it. Afterwards, with memory back, fits must work (not hang).
FIRST_USE = r'''
headroom = int(float(sys.argv[1]) * MB)
model = trained(SMALL_X, SMALL_Y)  # too small for the pool: it stays unused
x, y = wide_set(2000)
expected = answers(model, x)
marker = Marker(then=lambda: limit(headroom))
report['first parallel fit'] = outcome(lambda: model.fit(x, y[:-1] + [marker]))
unlimit()
report['labels reached'] = marker.reached
if report['first parallel fit'] != 'ok':
    report['keeps its tree'] = answers(model, x) == expected
signal.alarm(8)  # milliseconds of work: longer is a hang
report['fit with memory back'] = outcome(lambda: model.fit(x, y))
report['same as a new instance'] = answers(model, x) == answers(trained(x, y), x)
'''

# A large block held (its pages never touched), then a fit whose pool meets an
# absolute limit a little above it: the threads' stacks may not fit.
HELD_BLOCK = r'''
held = bytearray(int(float(sys.argv[1]) * (1 << 30)))
x, y = wide_set(20000)
resource.setrlimit(resource.RLIMIT_AS, (int(float(sys.argv[2]) * (1 << 30)), HARD))
report['fit beside the block'] = outcome(lambda: trained(x, y))
report['fits again'] = outcome(lambda: trained(x, y))
unlimit()
del held
report['same with memory back'] = answers(trained(x, y), x) == answers(trained(x, y), x[::-1][::-1])
'''

# A limit on the user's processes and threads (RLIMIT_NPROC), which binds only
# a user without the privilege to exceed it: as root the child first becomes
# nobody. The pool's first fit meets a limit of `sys.argv[1]` threads.
THREAD_LIMIT = r'''
import os
if os.geteuid() == 0:
    try:
        os.setgid(65534)
        os.setuid(65534)
    except OSError as error:
        print(repr({'skip': 'cannot become nobody to be bound by a thread limit: %s' % error}))
        sys.exit(0)
x, y = wide_set(3000)
NPROC_SOFT, NPROC_HARD = resource.getrlimit(resource.RLIMIT_NPROC)
resource.setrlimit(resource.RLIMIT_NPROC, (int(sys.argv[1]), NPROC_HARD))
model = K(0)
report['fit under the limit'] = outcome(lambda: model.fit(x, y))
under = answers(model, x) if report['fit under the limit'] == 'ok' else None
report['predict under the limit'] = outcome(lambda: model.predict(x))
resource.setrlimit(resource.RLIMIT_NPROC, (NPROC_SOFT, NPROC_HARD))
report['same after the limit'] = under == answers(trained(x, y), x)
'''

# Sizes no reservation can meet under the limit; iteration yields the items.
LYING_LENGTHS = r'''
trained(*wide_set(2000))

class Lying(object):
    def __init__(self, items, length):
        self.items, self.length = items, length
    def __len__(self):
        return self.length
    def __getitem__(self, index):
        return self.items[index]

x, y = wide_set(3000)
expected = answers(trained(x, y), x)
model = K(0)
limit(100 * MB)
report['cases'] = []
# rows: 2**24 needs 400 MB, 2**36 more than the machine, 2**60 more than a vector
# holds; labels likewise at 2**26, 2**40 and 2**62.
for x_length, y_length in ((2 ** 24, 2 ** 26), (2 ** 36, 2 ** 40), (2 ** 60, 2 ** 62)):
    rows = Lying([Lying(r, x_length) for r in x], x_length)
    labels = Lying(y, y_length)
    fitted = outcome(lambda: model.fit(rows, labels))
    same = fitted == 'ok' and answers(model, Lying(x, x_length)) == expected
    report['cases'].append((x_length, y_length, fitted, same))
'''

# One failure of each kind of call, for the words of its MemoryError: the
# learner's own arrays (rows of one length, and rows of several), the
# conversion of the rows for a fit and for a predict, and a predict's labels
# (the limit drops as the last value of the rows is read).
MESSAGES = r'''
trained(*wide_set(2000))
model = trained(SMALL_X, SMALL_Y)

def learner_fails(x, y):
    y = y[:-1] + [Marker(then=lambda: limit(4 * MB))]
    result = outcome(lambda: model.fit(x, y))
    unlimit()
    return result

x, y = wide_set(100000)
report['fit'] = learner_fails(x, y)
x[5] = x[5] + [0.0]
report['fit of ragged rows'] = learner_fails(x, y)
del x, y
huge_x = [[0.5] * 64] * (1 << 20)  # about 300 MB once converted
limit(100 * MB)
report['rows of a fit'] = outcome(lambda: model.fit(huge_x, [0] * len(huge_x)))
report['rows of a predict'] = outcome(lambda: model.predict(huge_x))
unlimit()
del huge_x
many = [[0.5]] * ((1 << 22) - 1) + [[Marker(then=lambda: limit(0))]]
report['labels of a predict'] = outcome(lambda: model.predict(many))
unlimit()
'''

# Loading and saving a large state (a spine of 500,000 levels: 29 MB of state,
# a million nodes) with less and less room: a load either completes or leaves
# the model's tree as it was.
LOADING = r'''
import struct
levels = 500000
record = struct.Struct('<BIQIQi')
parts = [struct.pack('<4sIQQ', b'\x89KDT', 1, 0, 2 * levels - 1)]
parts += [record.pack(6, 0, depth, 0x3f800000, 0, 0) for depth in range(1, levels)]
parts.append(record.pack(1, 0, levels, 0, 0, 2))
parts += [record.pack(1, 0, depth + 1, 0, 0, 1) for depth in range(levels - 1, 0, -1)]
state = b''.join(parts)
del parts
model = trained(SMALL_X, SMALL_Y)
expected = answers(model)
report['sweep'] = []
for mb in (0, 1, 4, 16, 64, 256):
    limit(mb * MB)
    loaded = outcome(lambda: model.__setstate__(state))
    saved = outcome(lambda: model.__reduce__())
    unlimit()
    keeps = loaded == 'ok' and model.predict([[0.5], [2.5]]) == [2, 1] or answers(model) == expected
    report['sweep'].append((mb, loaded, saved, keeps))
    model = trained(SMALL_X, SMALL_Y)
report['load with memory back'] = outcome(lambda: model.__setstate__(state))
'''


def out_of_memory(result):
    return result.startswith('MemoryError: ')


# How much could not be had: numpy's words for a size ("512 bytes", "38.1 MiB").
SIZE = r'\d+(\.\d+)? (bytes|KiB|MiB|GiB|TiB|PiB|EiB)'


class MemoryExhaustionTest(unittest.TestCase):
    longMessage = True

    def setUp(self):
        if sanitizer_loaded():
            self.skipTest('a sanitizer reserves terabytes of address space and aborts '
                          'where an allocation should fail')

    def run_child(self, body, *args, **options):
        """(report, None), or (None, what went wrong) when the child failed.
        `threads=N` sets the child's pool size (POOL_THREADS unless given),
        whatever the machine has."""
        options.setdefault('threads', POOL_THREADS)
        environment = dict(os.environ, KAVRO_NUM_THREADS=str(options['threads']))
        child = subprocess.Popen([sys.executable, '-c', PRELUDE + body + '\nprint(repr(report))\n']
                                 + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=environment)
        out, err = (text.decode('utf-8', 'replace') for text in child.communicate())
        status = child.returncode
        how = ('killed by signal %d%s' % (-status, ' (a hang: SIGALRM)' if status == -14 else '')
               if status < 0 else 'exit status %d' % status)
        context = '\nchild (%s) %s\nstdout:\n%s\nstderr:\n%s' % (
            ', '.join('%s=%s' % item for item in sorted(options.items())), how, out, err)
        lines = out.strip().splitlines()
        if status != 0 or not lines:
            return None, context
        return ast.literal_eval(lines[-1]), context

    def report_of(self, body, *args, **options):
        report, context = self.run_child(body, *args, **options)
        self.assertIsNotNone(report, context)
        return report, context

    def test_conversion_beyond_the_limit(self):
        report, context = self.report_of(CONVERSION)
        self.assertTrue(out_of_memory(report['fit']), context)
        self.assertFalse(report['labels reached'], context)
        self.assertTrue(out_of_memory(report['predict']), context)
        self.assertTrue(report['keeps its tree'], context)
        self.assertEqual('ok', report['refit under the limit'], context)
        self.assertTrue(report['refit predicts'], context)

    def test_training_beyond_the_limit(self):
        report, context = self.report_of(TRAINING)
        for mb, result, converted, keeps in report['sweep']:
            case = '%d MB for the learner%s' % (mb, context)
            self.assertTrue(result == 'ok' or out_of_memory(result), case)
            self.assertTrue(converted, case)
            self.assertTrue(keeps, case)
        results = [result for _, result, _, _ in report['sweep']]
        # The sweep must cross the point where training starts to fit.
        self.assertTrue(any(out_of_memory(result) for result in results), context)
        self.assertIn('ok', results, context)
        self.assertEqual('ok', report['fit after the sweep'], context)

    def test_worker_pool_set_up_under_the_limit(self):
        # Headrooms that fail the pool's setup at different points (its first
        # thread's stack, a later one's, or nothing), for pools of a few
        # threads and of more than most machines have.
        problems = []
        for threads in (2, 8, 15, 64):
            for mb in ('0', '0.25', '0.5', '1', '2', '4', '8', '16', '32'):
                case = '%d threads, %s MB' % (threads, mb)
                report, context = self.run_child(FIRST_USE, mb, threads=threads)
                if report is None:
                    problems.append('%s: %s' % (case, context))
                elif not (report['labels reached'] and
                          (report['first parallel fit'] == 'ok' or
                           out_of_memory(report['first parallel fit'])) and
                          report.get('keeps its tree', True) and
                          report['fit with memory back'] == 'ok' and
                          report['same as a new instance']):
                    problems.append('%s: %r' % (case, report))
        self.assertFalse(problems, '\n'.join(problems))

    def test_fit_beside_a_large_block_under_an_absolute_limit(self):
        # 1.7 GB held and a 2 GiB limit: what is left may not hold every
        # thread's stack. The fit works or says it is out of memory.
        for threads in (2, 15, 64):
            report, context = self.report_of(HELD_BLOCK, '1.7', '2', threads=threads)
            for call in ('fit beside the block', 'fits again'):
                self.assertTrue(report[call] == 'ok' or out_of_memory(report[call]), context)
            self.assertTrue(report['same with memory back'], context)

    def test_pool_under_a_limit_on_threads(self):
        # However few threads the user may start (none at a limit of 1: the
        # process's own thread counts), fits and predicts work on those the
        # pool has, with the same trees.
        for threads in (2, 8, 15, 64):
            for allowed in (1, 2, 4):
                report, context = self.report_of(THREAD_LIMIT, str(allowed), threads=threads)
                if 'skip' in report:
                    self.skipTest(report['skip'])
                self.assertEqual('ok', report['fit under the limit'], context)
                self.assertEqual('ok', report['predict under the limit'], context)
                self.assertTrue(report['same after the limit'], context)

    def test_loading_beyond_the_limit(self):
        report, context = self.report_of(LOADING)
        for mb, loaded, saved, keeps in report['sweep']:
            case = '%d MB for the load%s' % (mb, context)
            self.assertTrue(loaded == 'ok' or out_of_memory(loaded), case)
            self.assertTrue(saved == 'ok' or out_of_memory(saved), case)
            self.assertTrue(keeps, case)
        results = [loaded for _, loaded, _, _ in report['sweep']]
        self.assertTrue(any(out_of_memory(result) for result in results), context)
        self.assertIn('ok', results, context)
        self.assertEqual('ok', report['load with memory back'], context)

    def test_messages_say_what_could_not_be_had(self):
        # How much, where the learner knows it (its large arrays), and always
        # for what: the call and its shape.
        expected = {
            'fit': SIZE + ' for a fit of 100000 rows and 16 features',
            'fit of ragged rows': '(%s|memory) for a fit of 100000 rows of 16 to 17 features' % SIZE,
            'rows of a fit': SIZE + r' for the rows of a fit \(x\)',
            'rows of a predict': SIZE + r' for the rows of a predict \(x\)',
            'labels of a predict': '(%s|memory) for a predict of 4194304 rows' % SIZE,
        }
        report, context = self.report_of(MESSAGES)
        for case, words in expected.items():
            self.assertTrue(re.match('^MemoryError: Unable to allocate %s$' % words, report[case]),
                            '%s: %s%s' % (case, report[case], context))

    def test_lengths_too_large_to_reserve(self):
        report, context = self.report_of(LYING_LENGTHS)
        for x_length, y_length, fitted, same in report['cases']:
            case = 'lengths %d and %d%s' % (x_length, y_length, context)
            self.assertEqual('ok', fitted, case)
            self.assertTrue(same, case)


if __name__ == '__main__':
    unittest.main()
