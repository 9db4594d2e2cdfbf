"""The trees `KavroDecisionTree` grows, held to a record: 160 fits from this
file's own generator, each one's saved state (`model.__reduce__()[2]`) and its
predictions reduced to SHA-256 digests and compared with
`data/state_digests.txt`. A learner that is rewritten, sped up or made more
parallel must still grow every one of these trees bit for bit.

The fits vary what can change a tree: 1 to 20 features, 1 to 400 rows (and a
few of up to 6,000 rows, enough for the radix presort, the pool's parallel
loops and subtrees grown as tasks side by side), one label to one per row,
negative and int32-extreme labels, ties, NaN (payloads and sign included),
+-inf, +-0.0, subnormals, values that round to one float, rows of different
lengths, and depth limits 0 (none), 1, 2, 3, 8 and large ones. Each fit's
rows come in several forms that must give the same tree: lists of Python
numbers; for the float32 cases also `array('f')` rows with `array('i')`
labels, rows from the test-only `buffer_exporter` (when it is built: Python
2.7's new-style buffers) and 2-D numpy arrays (when numpy imports); for the
others 2-D float64 numpy arrays. The predictions are those of the training
rows in one batch (it never fails: a training row follows its own path) and of
a few held-out rows one by one, each a list of labels or the exception's type
and message.

The pool is sized once per process from `KAVRO_NUM_THREADS`, so the test
starts one child interpreter per pool size (1, 2 and 3 threads), each
computing every digest (`--child`), and compares them all with the file.

Only for a deliberate change of the trees (never to make a failure go away),
regenerate the file with the module under test on the path:

    PYTHONPATH=build/python3.11:build/tests/python/support/python3.11 \\
        /usr/bin/python3 tests/python/test_state_golden.py --regenerate

which writes it only when every pool size and every form agree.

Valid under Python 2.7 and Python 3; numpy is optional. The generator is a
splitmix64 written out here, not `random`, whose draws differ between the two.
"""
import array
import hashlib
import os
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, 'data', 'state_digests.txt')
POOL_SIZES = (1, 2, 3)
SEED = 0x5EED0F7EE5
N_SMALL_CASES = 152
# (rows, features) of the larger fits: above kRadixSortFrom entries per
# feature, and around and above the work at which subtrees become tasks.
LARGE_SHAPES = ((1100, 3), (1500, 1), (2000, 8), (3000, 6), (1200, 20), (4200, 16),
                (2500, 11), (5000, 14))
REGENERATE = ('PYTHONPATH=<build>/python<version>:<build>/tests/python/support/python<version> '
              '<python> tests/python/test_state_golden.py --regenerate')

MASK64 = (1 << 64) - 1
INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1
INF = float('inf')


def f64_from_bits(bits):
    return struct.unpack('<d', struct.pack('<Q', bits))[0]


# From their bits: Python 2.7's float('nan') has the sign bit set, Python 3's not.
NAN = f64_from_bits(0x7FF8000000000000)
NEGATIVE_NAN = f64_from_bits(0xFFF8000000000000)


def f32_from_bits(bits):
    return struct.unpack('<f', struct.pack('<I', bits))[0]


def to_f32(value):
    """The nearest float32 of a double within float32's range, as a double."""
    return struct.unpack('<f', struct.pack('<f', value))[0]


F32_MAX = f32_from_bits(0x7F7FFFFF)
# Every one is a float32 value (quiet NaNs only: a conversion quiets a
# signalling one, and not every path converts).
F32_SPECIALS = (NAN, NEGATIVE_NAN, f32_from_bits(0x7FC01234), f32_from_bits(0xFFC00456),
                INF, -INF, 0.0, f64_from_bits(0x8000000000000000), F32_MAX, -F32_MAX,
                2.0 ** -149, -(2.0 ** -149), 2.0 ** -127, 1.0)
# Python numbers the class rounds (or converts) on the way in.
LIST_SPECIALS = (1e300, -1e300, 1.00000001, 5e-324, 0.1, 16777217.0, 3.4028235e38, 7, True, -2)


class SplitMix64(object):
    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def unit(self):
        """Uniform in [0, 1), exactly the same double under both interpreters."""
        return (self.next() >> 11) * (1.0 / 9007199254740992.0)

    def choice(self, items):
        return items[self.below(len(items))]


class Case(object):
    def __init__(self, name, kind, max_depth, rows, labels, held, ragged):
        self.name = name
        self.kind = kind            # 'f32': every value a float32; 'list': any Python number
        self.max_depth = max_depth
        self.rows = rows
        self.labels = labels
        self.held = held
        self.ragged = ragged


LABEL_STYLES = ('one', 'binary', 'few', 'negative', 'extremes', 'many', 'unique')


def label_column(rng, n, styles=LABEL_STYLES):
    style = rng.choice(styles)
    if style == 'one':
        value = rng.choice((0, 7, -3, INT32_MAX, INT32_MIN))
        return style, [value] * n
    if style == 'binary':
        return style, [rng.below(2) for _ in range(n)]
    if style == 'few':
        k, base = 3 + rng.below(3), rng.below(10)
        return style, [base + rng.below(k) for _ in range(n)]
    if style == 'negative':
        k = 2 + rng.below(4)
        return style, [-1 - rng.below(k) for _ in range(n)]
    if style == 'extremes':
        palette = (INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN + 1)
        return style, [rng.choice(palette) for _ in range(n)]
    if style == 'many':
        palette = [(rng.next() >> 32) + INT32_MIN for _ in range(2 + rng.below(50))]
        return style, [rng.choice(palette) for _ in range(n)]
    start = (rng.next() >> 40) - 2 ** 23
    return style, [start + 7919 * i for i in range(n)]


def column_style(rng):
    """One feature's distribution: value(rank of the row's label) -> a double."""
    style = rng.below(7)
    if style == 0:  # few distinct values: many ties
        k = 2 + rng.below(5)
        return lambda rank: float(rng.below(k))
    if style == 1:
        return lambda rank: rng.unit() * 200.0 - 100.0
    if style == 2:  # an integer grid with repeats
        return lambda rank: float(rng.below(1000)) - 500.0
    if style == 3:
        value = rng.unit() * 10.0 - 5.0
        return lambda rank: value
    if style == 4:  # tiny magnitudes, subnormal as float32 or rounded to zero
        return lambda rank: (rng.unit() - 0.5) * 1e-38
    # Follows the label, with overlap, so that splits mean something.
    spread = 1.0 + rng.unit() * 20.0
    return lambda rank: rank * 10.0 + rng.unit() * spread


def make_case(index, rng, n_rows=None, n_features=None, large=None):
    """A case drawn from `rng`; `large` (kind, ragged) fixes the shape of one
    of the larger fits, which grow deep trees of a few labels."""
    kind = 'f32' if rng.below(2) else 'list'
    if n_rows is None:
        size = rng.below(4)
        if size == 0:
            n_rows = 1 + rng.below(8)
        elif size == 1:
            n_rows = 9 + rng.below(52)
        else:
            n_rows = 1 + rng.below(400)
    if n_features is None:
        n_features = 1 + rng.below(20)
    max_depth = rng.choice((0, 0, 1, 2, 3, 8, 8, 64, 2 ** 32 + 3, 2 ** 64 - 1))
    label_styles = LABEL_STYLES
    if large is not None:
        kind = large[0]
        max_depth = rng.choice((0, 8, 2 ** 64 - 1))
        # One class per row would make each search cost in proportion to the rows.
        label_styles = ('binary', 'few', 'negative', 'extremes', 'many')
    label_style, labels = label_column(rng, n_rows, label_styles)
    ranks = dict((label, rank) for rank, label in enumerate(sorted(set(labels))))
    columns = [column_style(rng) for _ in range(n_features)]
    special_rate = rng.choice((0, 0, 2, 10, 30))  # percent
    specials = F32_SPECIALS + (LIST_SPECIALS if kind == 'list' else ())
    ragged = rng.below(6) == 0 if large is None else large[1]

    def value(column, rank):
        if special_rate and rng.below(100) < special_rate:
            return rng.choice(specials)
        v = column(rank)
        return to_f32(v) if kind == 'f32' else v

    def row(rank):
        return [value(column, rank) for column in columns]

    rows = [row(ranks[label]) for label in labels]
    if ragged:
        # Longer rows after shorter ones, so every set's first row is among
        # its shortest and each fit succeeds.
        extras = sorted(rng.below(4) for _ in range(n_rows))
        for r, extra in zip(rows, extras):
            r.extend(value(columns[0], 0) for _ in range(extra))
    held = [row(rng.below(len(ranks))) for _ in range(4)]
    held.append(list(rows[rng.below(n_rows)][:n_features]))
    held.append([NAN] * n_features)
    if rng.below(5) == 0:
        held.append([])
    name = 'c%03d-%s-n%d-f%d-d%d-%s%s%s' % (
        index, kind, n_rows, n_features, max_depth, label_style,
        '-s%d' % special_rate if special_rate else '', '-ragged' if ragged else '')
    return Case(name, kind, max_depth, rows, labels, held, ragged)


def build_cases():
    rng = SplitMix64(SEED)
    cases = [make_case(i, rng) for i in range(N_SMALL_CASES)]
    for i, (n_rows, n_features) in enumerate(LARGE_SHAPES):
        large = ('f32' if i % 2 else 'list', i == 2)
        cases.append(make_case(len(cases), rng, n_rows, n_features, large))
    return cases


# --- The child: every case in every form, one line each -------------------

def outcome_text(call):
    try:
        return 'ok ' + ','.join('%d' % label for label in call())
    except Exception as error:  # pylint: disable=broad-except
        return 'error %s: %s' % (type(error).__name__, error)


def forms_of(case, np, bx):
    """(form name, to_rows, to_labels) for every input form the case can take
    here. to_rows turns a list of rows into the form's x."""
    forms = [('lists', lambda rows: rows, lambda labels: labels)]
    if case.kind == 'f32':
        forms.append(('array', lambda rows: [array.array('f', r) for r in rows],
                      lambda labels: array.array('i', labels)))
        if bx is not None:
            def exporter_row(r):
                return bx.Exporter(struct.pack('<%df' % len(r), *r), 'f', 4, (len(r),), (4,))
            forms.append(('exporter', lambda rows: [exporter_row(r) for r in rows],
                          lambda labels: bx.Exporter(struct.pack('<%di' % len(labels), *labels),
                                                     'i', 4, (len(labels),), (4,))))
    if np is not None and not case.ragged:
        dtype = np.float32 if case.kind == 'f32' else np.float64
        # Alternate C and Fortran order: read in place, and copied.
        order = 'C' if len(case.rows) % 2 else 'F'

        def numpy_rows(rows):
            if all(len(r) == len(rows[0]) for r in rows):
                return np.array(rows, dtype=dtype, order=order)
            return rows  # a held-out row of another length: as a list
        forms.append(('numpy', numpy_rows, lambda labels: np.array(labels, dtype=np.int32)))
    return forms


def digests_of(case, to_rows, to_labels):
    from kavro_decision_tree import KavroDecisionTree
    model = KavroDecisionTree(case.max_depth)
    fitted = outcome_text(lambda: model.fit(to_rows(case.rows), to_labels(case.labels)) or [])
    if fitted != 'ok ':
        state = ('fit ' + fitted).encode('utf-8')
    else:
        state = bytes(model.__reduce__()[2])
    predictions = [outcome_text(lambda: model.predict(to_rows(case.rows)))]
    predictions += [outcome_text(lambda: model.predict(to_rows([r]))) for r in case.held]
    return (hashlib.sha256(state).hexdigest(),
            hashlib.sha256('\n'.join(predictions).encode('utf-8')).hexdigest())


def run_child():
    try:
        import numpy as np
    except ImportError:
        np = None
    try:
        import buffer_exporter as bx
    except ImportError:
        bx = None
    out = []
    for case in build_cases():
        for form, to_rows, to_labels in forms_of(case, np, bx):
            out.append('%s %s %s %s\n' % ((case.name, form) + digests_of(case, to_rows, to_labels)))
    sys.stdout.write(''.join(out))


# --- The parent ------------------------------------------------------------

def child_digests():
    """{pool size: [(case, form, state digest, predictions digest)]}, the
    children run side by side."""
    children = {}
    for n in POOL_SIZES:
        env = dict(os.environ, KAVRO_NUM_THREADS=str(n))
        children[n] = subprocess.Popen([sys.executable, os.path.abspath(__file__), '--child'],
                                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       universal_newlines=True)
    results = {}
    for n, child in sorted(children.items()):
        out, err = child.communicate()
        if child.returncode != 0:
            raise AssertionError('the child with KAVRO_NUM_THREADS=%d ended with %d:\n%s'
                                 % (n, child.returncode, err))
        results[n] = [tuple(line.split()) for line in out.splitlines()]
    return results


def read_golden():
    golden = {}
    with open(GOLDEN) as f:
        for line in f:
            if line.strip() and not line.startswith('#'):
                name, state, predictions = line.split()
                golden[name] = (state, predictions)
    return golden


def mismatches(golden, results):
    """One line per case that is missing or differs anywhere, saying where."""
    differing = {}  # case -> {what differs: [(pool size, form)]}
    computed = dict((n, set()) for n in results)
    for n, lines in sorted(results.items()):
        for name, form, state, predictions in lines:
            computed[n].add(name)
            expected = golden.get(name)
            if expected is None:
                where = differing.setdefault(name, {}).setdefault('not in the golden file', [])
                where.append((n, form))
                continue
            what = {(True, False): 'saved state differs', (False, True): 'predictions differ',
                    (True, True): 'saved state and predictions differ'}.get(
                        (state != expected[0], predictions != expected[1]))
            if what:
                differing.setdefault(name, {}).setdefault(what, []).append((n, form))
    for n, names in sorted(computed.items()):
        for name in set(golden) - names:
            differing.setdefault(name, {}).setdefault('not computed', []).append((n, 'any'))
    problems = []
    for name in sorted(differing):
        for what, where in sorted(differing[name].items()):
            problems.append('%s: %s (pool size, rows as: %s)' % (
                name, what, ', '.join('%d %s' % place for place in where)))
    return problems


class StateGoldenTest(unittest.TestCase):
    def test_every_case_at_every_pool_size_grows_the_recorded_tree(self):
        golden = read_golden()
        self.assertEqual(len(build_cases()), len(golden))
        problems = mismatches(golden, child_digests())
        if problems:
            n_cases = len(set(problem.split(':')[0] for problem in problems))
            self.fail('%d of %d cases differ:\n  %s%s\nThe class no longer grows the trees it '
                      'grew. Only if that change is deliberate, regenerate:\n  %s'
                      % (n_cases, len(golden), '\n  '.join(problems[:25]),
                         '\n  ...' if len(problems) > 25 else '', REGENERATE))


def regenerate():
    results = child_digests()
    digests, disagree = {}, []
    for n, lines in sorted(results.items()):
        for name, form, state, predictions in lines:
            first = digests.setdefault(name, (state, predictions))
            if first != (state, predictions):
                disagree.append('%s: %d thread(s), rows as %s' % (name, n, form))
    if disagree:
        sys.exit('not written: pool sizes or forms disagree, a fault of its own:\n  '
                 + '\n  '.join(disagree))
    names = [case.name for case in build_cases()]
    with open(GOLDEN, 'w') as f:
        f.write('# Written by test_state_golden.py --regenerate: case, SHA-256 of the saved\n'
                '# state, SHA-256 of the predictions. Regenerate only for a deliberate\n'
                '# change of the trees.\n')
        for name in names:
            f.write('%s %s %s\n' % ((name,) + digests[name]))
    print('wrote %d cases to %s' % (len(names), GOLDEN))


if __name__ == '__main__':
    if sys.argv[1:] == ['--child']:
        run_child()
    elif sys.argv[1:] == ['--regenerate']:
        regenerate()
    else:
        unittest.main()
