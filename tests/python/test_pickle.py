# -*- coding: utf-8 -*-
"""Saving and loading models: pickle and cPickle at every protocol, the state
format and its compatibility, the loader's refusals (checked against a plain
Python reading of the format), copy and deepcopy, and models that cross into
multiprocessing workers and back.

Valid under Python 2.7 and Python 3."""
import copy
import multiprocessing
import os
import pickle
import random
import shutil
import struct
import sys
import tempfile
import unittest

try:
    import cPickle
except ImportError:  # Python 3: pickle is the C pickler
    cPickle = None

from kavro_decision_tree import KavroDecisionTree
from suite_helpers import outcome, trained

PICKLERS = [pickle] + ([cPickle] if cPickle is not None else [])
PROTOCOLS = sorted(set([0, 1, 2, pickle.HIGHEST_PROTOCOL]))
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'data')
U64_MAX = 2 ** 64 - 1
NAN = float('nan')
INF = float('inf')

# Rows with ties, NaN, signed zeros and infinities, and repeated rows with
# different labels (whose splits send nothing left: the chain-end leaf).
_rng = random.Random(7)
MIXED_X = [[_rng.choice([-2.0, -0.0, 0.0, 0.5, 1.0, 3.0, NAN, INF]), float(_rng.randint(0, 3))]
           for _ in range(40)] + [[5.0, 5.0]] * 4
MIXED_Y = [_rng.randint(-1, 2) for _ in range(40)] + [7, 8, 9, 7]
DEPTH_X = [[float(i)] for i in range(10)]
DEPTH_Y = [i % 2 for i in range(10)]
# Labels, and every failure: short rows, rows below every training value of a
# node without a left child, and any row of an untrained model.
PROBE = ([[a, b] for a in (-INF, -3.0, -0.0, 0.25, 1.0, 2.5, 5.0, NAN) for b in (-1.0, 0.5, 2.0, 9.0)]
         + [[], [1.0], [5.0], [NAN]])

STATE_HEADER = struct.Struct('<4sIQQ')
STATE_NODE = struct.Struct('<BIQIQi')
MAGIC = b'\x89KDT'


def sample_models():
    """(name, max_depth, model) of the shapes a model can have."""
    models = [('untrained', d, KavroDecisionTree(d)) for d in (0, 5, U64_MAX)]
    for depth in (0, 1, 2, 4, U64_MAX):
        models.append(('mixed', depth, trained(depth, MIXED_X, MIXED_Y)))
    models.append(('depth set', 3, trained(3, DEPTH_X, DEPTH_Y)))
    return [('%s, limit %d' % (name, d), d, model) for name, d, model in models]


def behaviour(model):
    """Every probe row's label or failure, one by one and all together."""
    return ([outcome(lambda: model.predict([row])) for row in PROBE]
            + [outcome(lambda: model.predict(PROBE))])


def state_of(model):
    """The model's saved state, as bytes."""
    return bytes(model.__reduce__()[2])


def refit_state(model):
    model.fit(DEPTH_X, DEPTH_Y)
    return state_of(model)


def row_results(model, rows):
    """Each row's label, or the message of its failure."""
    results = [outcome(lambda: model.predict([row])) for row in rows]
    return [r[1][0] if r[0] == 'ok' else r[2] for r in results]


def read_file(path):
    with open(path, 'rb') as f:
        return f.read()


class PickleTest(unittest.TestCase):
    longMessage = True

    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_every_pickler_and_protocol(self):
        for name, max_depth, model in sample_models():
            expected, state = behaviour(model), state_of(model)
            refitted = refit_state(KavroDecisionTree(max_depth))
            for pickler in PICKLERS:
                for protocol in PROTOCOLS:
                    case = '%s, %s protocol %d' % (name, pickler.__name__, protocol)
                    path = os.path.join(self.folder, 'model.pickle')
                    with open(path, 'wb') as f:
                        pickler.dump(model, f, protocol)
                    with open(path, 'rb') as f:
                        from_file = pickler.load(f)
                    data = pickler.dumps(model, protocol)
                    self.assertEqual(data, pickler.dumps(model, protocol), case + ': same bytes')
                    for how, loaded in (('loads', pickler.loads(data)), ('load', from_file)):
                        self.assertIs(KavroDecisionTree, type(loaded), case)
                        self.assertEqual(expected, behaviour(loaded), '%s, %s' % (case, how))
                        self.assertEqual(state, state_of(loaded), '%s, %s' % (case, how))
                        self.assertEqual(data, pickler.dumps(loaded, protocol), case)
                    # The depth limit came along: a refit grows the same tree.
                    self.assertEqual(refitted, refit_state(from_file), case)

    def test_reduce_and_setstate(self):
        model = trained(4, DEPTH_X, DEPTH_Y)
        cls, args, state = model.__reduce__()
        self.assertIs(KavroDecisionTree, cls)
        self.assertEqual((4,), args)
        # Python 2 saves a bytearray: Python 3's default unpickler reads a
        # Python 2 str as ASCII text and would refuse the binary state.
        self.assertIs(bytes if sys.version_info[0] >= 3 else bytearray, type(state))
        # The state's depth limit wins over the constructor's.
        other = KavroDecisionTree(1)
        self.assertIsNone(other.__setstate__(state))
        self.assertEqual(behaviour(model), behaviour(other))
        # No attribute gives the depth limit; __reduce__ does.
        self.assertEqual((4,), other.__reduce__()[1])
        self.assertFalse(hasattr(other, 'max_depth'))
        for kind in (bytes, bytearray, memoryview) + ((buffer,) if sys.version_info[0] < 3 else ()):  # noqa: F821
            loaded = KavroDecisionTree(0)
            loaded.__setstate__(kind(bytes(state)))
            self.assertEqual(behaviour(model), behaviour(loaded), kind.__name__)

    def test_copy_and_deepcopy_are_independent(self):
        for name, _, model in sample_models():
            before = state_of(model)
            for how in (copy.copy, copy.deepcopy):
                case = '%s, %s' % (name, how.__name__)
                twin = how(model)
                self.assertIsNot(model, twin, case)
                self.assertEqual(before, state_of(twin), case)
                twin.fit(MIXED_X[:5], MIXED_Y[:5])
                self.assertEqual(before, state_of(model), case + ': training the copy')
                twin_state = state_of(twin)
                model.fit(DEPTH_X, DEPTH_Y)
                self.assertEqual(twin_state, state_of(twin), case + ': training the original')
                model.__setstate__(before)

    def test_class_stays_closed(self):
        model = trained(3, DEPTH_X, DEPTH_Y)
        own = set(dir(model)) - set(dir(object()))
        self.assertEqual(set(['fit', 'predict', '__setstate__']), own)
        self.assertRaises(AttributeError, setattr, pickle.loads(pickle.dumps(model, 2)), 'x', 1)


def node_records(state):
    header = STATE_HEADER.unpack_from(state)
    return header, [STATE_NODE.unpack_from(state, STATE_HEADER.size + i * STATE_NODE.size)
                    for i in range((len(state) - STATE_HEADER.size) // STATE_NODE.size)]


def pack_state(max_depth, nodes, count=None, version=1, magic=MAGIC):
    return (STATE_HEADER.pack(magic, version, max_depth, len(nodes) if count is None else count)
            + b''.join(STATE_NODE.pack(*node) for node in nodes))


def reference_decode(state):
    """The format, read in plain Python: None for a state the module must
    accept, or the message of its refusal."""
    prefix = 'Invalid model state: '
    if len(state) < 24:
        return prefix + 'truncated: %d bytes, fewer than the 24 of the header' % len(state)
    magic, version, max_depth, count = STATE_HEADER.unpack_from(state)
    if magic != MAGIC:
        return prefix + 'unknown magic tag (not a saved model)'
    if version != 1:
        return prefix + 'unknown format version %d (this module reads versions 1 to 1)' % version
    n_bytes = len(state) - 24
    if count == 0:
        return prefix + 'no nodes (node count 0)'
    if count > n_bytes // 29:
        return prefix + ('truncated: the node count %d is more than the %d bytes after the '
                         'header can hold (29 bytes per node)' % (count, n_bytes))
    if n_bytes != count * 29:
        return prefix + '%d trailing bytes after the last of %d nodes' % (n_bytes - count * 29,
                                                                          count)
    nodes = node_records(state)[1]
    if nodes[0][2] == 0:
        if nodes[0] != (0, 0, 0, 0, 0, 0):
            return prefix + ("node 0 is at depth 0, which only the untrained model's root has, "
                             "with every field 0")
        if count != 1:
            return prefix + "the untrained model's tree ends at node 0, but the node count is %d" % (
                count)
        return None
    pending = [(None, 1, False)]  # (parent, depth, right child of a split sending nothing left)
    for index, (flags, _, depth, _, split_index, target) in enumerate(nodes):
        if not pending:
            return prefix + 'the tree ends at node %d, but the node count is %d' % (index - 1, count)
        parent, expected_depth, chain_end = pending.pop()
        where = prefix + 'node %d ' % index
        leaf = flags & 1
        if flags & ~7:
            return where + 'has unknown flag bits (flags %d)' % flags
        if leaf and flags & 6:
            return where + 'is a leaf (it has a target) with children'
        if not leaf and not flags & 4:
            return where + 'is an inner node (no target) without a right child'
        if not leaf and target != 0:
            return where + 'has no target but a nonzero target field'
        if depth != expected_depth:
            return where + 'is at depth %d, expected %d' % (depth, expected_depth)
        if chain_end and not leaf:
            return where + ('is not a leaf, but it is the right child of node %d, which has no '
                            'left child' % parent)
        if not leaf and max_depth != 0 and depth >= max_depth:
            return where + ('is an inner node at depth %d, where the depth limit %d allows only '
                            'leaves' % (depth, max_depth))
        if not leaf and depth == U64_MAX:
            return where + 'is an inner node at the largest depth, with no room for children'
        if not leaf and split_index >= 2 ** 63:
            return where + ('tests feature %d, beyond the features any row can have (below 2^63)'
                            % split_index)
        if flags & 4:
            ends_chain = not flags & 2
            pending.append((index, max_depth if ends_chain and max_depth else depth + 1,
                            ends_chain))
        if flags & 2:
            pending.append((index, depth + 1, False))
    if pending:
        return prefix + 'node %d has a child beyond the last of %d nodes' % (pending[-1][0], count)
    return None


def mutations(state, rng):
    """Damaged copies of `state`: truncated, bit-flipped, forged counts and
    fields, records moved about, bytes added."""
    header, nodes = node_records(state)
    out = [state[:n] for n in sorted(set([0, 1, 23, 24, 25, len(state) - 29, len(state) - 1]))
           if 0 <= n < len(state)]
    for _ in range(60):
        data = bytearray(state)
        for _ in range(rng.choice([1, 1, 2, 3])):
            bit = rng.randrange(len(data) * 8)
            data[bit // 8] ^= 1 << bit % 8
        out.append(bytes(data))
    count = header[3]
    for forged in (0, 1, count - 1, count + 1, 2 * count, 2 ** 32, 2 ** 63, U64_MAX):
        out.append(pack_state(header[2], nodes, count=forged % 2 ** 64))
    for version in (0, 2, 2 ** 32 - 1):
        out.append(pack_state(header[2], nodes, version=version))
    out.append(pack_state(header[2], nodes, magic=b'\x89KDt'))
    for max_depth in (0, 1, 2, 3, 4, 5, U64_MAX):
        out.append(pack_state(max_depth, nodes))
    for _ in range(20):
        forged = list(nodes)
        i = rng.randrange(len(forged))
        field = rng.randrange(6)
        node = list(forged[i])
        node[field] = rng.choice({0: [0, 1, 2, 3, 4, 5, 6, 7, 8, 0x86],
                                  2: [0, 1, 2, 3, 5, U64_MAX, node[2] + 1, (node[2] - 1) % 2 ** 64],
                                  4: [0, 1, 2 ** 63 - 1, 2 ** 63, U64_MAX],
                                  5: [0, 1, -1, 2 ** 31 - 1]}.get(field, [0, 1, 0x7fc00001]))
        forged[i] = tuple(node)
        if rng.random() < 0.3 and len(forged) > 1:
            j = rng.randrange(len(forged))
            forged[i], forged[j] = forged[j], forged[i]
        if rng.random() < 0.2:
            del forged[rng.randrange(len(forged))]
        out.append(pack_state(header[2], forged))
    out.append(state + b'\x00')
    out.append(state + state[24:53])
    return out


class StateFormatTest(unittest.TestCase):
    longMessage = True

    def test_layout(self):
        # max_depth 2 over three rows: the root tests feature 0 at 2.0; its
        # leaves hold 0 (left) and 1 (right).
        model = trained(2, [[1.0], [2.0], [3.0]], [0, 1, 1])
        header, nodes = node_records(state_of(model))
        self.assertEqual((MAGIC, 1, 2, 3), header)
        flags, depths, thresholds, targets = zip(*[(n[0], n[2], n[3], n[5]) for n in nodes])
        self.assertEqual((6, 1, 1), flags)
        self.assertEqual((1, 2, 2), depths)
        self.assertEqual(struct.unpack('<I', struct.pack('<f', 2.0))[0], thresholds[0])
        self.assertEqual((0, 0, 1), targets)
        self.assertEqual(pack_state(5, [(0, 0, 0, 0, 0, 0)]), state_of(KavroDecisionTree(5)))

    def test_saved_version_1_loads(self):
        """States written by this version must load in every later one, to the
        same predictions and back to the same bytes."""
        state = read_file(os.path.join(DATA, 'model_state_v1.bin'))
        model = KavroDecisionTree(0)
        model.__setstate__(state)
        self.assertEqual(state, state_of(model))
        self.assertEqual(V1_RESULTS, row_results(model, V1_PROBE))
        with open(os.path.join(DATA, 'model_v1_protocol2_python2.pickle'), 'rb') as f:
            data = f.read()
        loaded = pickle.loads(data)
        self.assertEqual(state, state_of(loaded))

    def test_refusals_match_the_plain_reading(self):
        rng = random.Random(20261215)
        n_refused = n_accepted = 0
        for name, _, model in sample_models():
            state = state_of(model)
            for bad in mutations(state, rng):
                target = trained(3, DEPTH_X, DEPTH_Y)
                before, expected_state = behaviour(target), state_of(target)
                expected = reference_decode(bad)
                result = outcome(lambda: target.__setstate__(bad))
                case = '%s: %r' % (name, bad[:80])
                if expected is None:
                    self.assertEqual(('ok', None), result, case)
                    self.assertEqual(bad, state_of(target), case + ': not the same bytes again')
                    n_accepted += 1
                    continue
                n_refused += 1
                self.assertEqual(('error', ValueError, expected), result, case)
                self.assertEqual(before, behaviour(target), case + ': model changed')
                self.assertEqual(expected_state, state_of(target), case + ': model changed')
        self.assertGreater(n_refused, 500)
        self.assertGreater(n_accepted, 100)  # flipped values: thresholds, costs, labels

    def test_refusals_of_other_objects(self):
        model = trained(3, DEPTH_X, DEPTH_Y)
        before = state_of(model)
        cases = [(None, 'NoneType'), (5, 'int'), (u'\x89KDT', 'unicode' if sys.version_info[0] < 3
                                                   else 'str'), ([1, 2], 'list')]
        for value, type_name in cases:
            result = outcome(lambda: model.__setstate__(value))
            self.assertEqual(('error', TypeError, "a model state must be a bytes-like object, "
                              "not '%s'" % type_name), result, repr(value))
        # The interpreter's own message for the argument count: Python 3.9's
        # and later name the class, Python 2's and 3.8's only the method.
        prefix = 'KavroDecisionTree.' if sys.version_info >= (3, 9) else ''
        for args in ((), (before, before)):
            self.assertEqual(('error', TypeError, '%s__setstate__() takes exactly one argument '
                              '(%d given)' % (prefix, len(args))),
                             outcome(lambda: model.__setstate__(*args)))
        self.assertEqual(before, state_of(model))

    def test_million_levels(self):
        """A left spine of a million levels, each with a leaf on the right."""
        levels = 10 ** 6
        records = []
        for depth in range(1, levels):
            split_bits = struct.unpack('<I', struct.pack('<f', float(depth)))[0]
            records.append(STATE_NODE.pack(6, 0, depth, split_bits, 0, 0))
        tail = [STATE_NODE.pack(1, 0, levels, 0, 0, 2)]
        rights = [STATE_NODE.pack(1, 0, depth + 1, 0, 0, 1) for depth in range(levels - 1, 0, -1)]
        state = STATE_HEADER.pack(MAGIC, 1, 0, 2 * levels - 1) + b''.join(records + tail + rights)
        model = KavroDecisionTree(0)
        model.__setstate__(state)
        self.assertEqual([2, 1, 1], model.predict([[0.5], [2.5], [float(levels)]]))
        self.assertEqual(state, state_of(pickle.loads(pickle.dumps(model, 2))))


# The checked-in state (data/README.md says how it was made), the rows it is
# probed with and what each of them gives.
V1_PROBE = [[a, b] for a in (-1.0, -0.0, 0.75, 1.5, 2.75, NAN) for b in (0.5, 2.5)] + [[]]
V1_RESULTS = [-2 ** 31, 1, -2 ** 31, 1, -2 ** 31, 1, -7, 1, -7, 1, 2, 1,
              'Row 0 has 0 values, but its path through the tree tests feature 1']


# Models that cross process boundaries: multiprocessing pickles them (at the
# highest protocol) to send them to the workers and to bring results back.
def predict_in_worker(job):
    model, rows = job
    return row_results(model, rows)


def train_in_worker(job):
    max_depth, x, y = job
    return trained(max_depth, x, y)


class MultiprocessingTest(unittest.TestCase):
    TIMEOUT = 120  # seconds: a broken pickle hangs a pool instead of failing

    def test_pool_round_trip(self):
        jobs = [(depth, MIXED_X, MIXED_Y) for depth in (0, 2, 4)] + [(3, DEPTH_X, DEPTH_Y)]
        parents = [trained(*job) for job in jobs]
        pool = multiprocessing.Pool(2)
        try:
            labels = pool.map_async(predict_in_worker,
                                    [(model, PROBE) for model in parents]).get(self.TIMEOUT)
            from_workers = pool.map_async(train_in_worker, jobs).get(self.TIMEOUT)
            pool.close()
        finally:
            pool.terminate()
            pool.join()
        self.assertEqual([row_results(model, PROBE) for model in parents], labels)
        for parent, child in zip(parents, from_workers):
            self.assertEqual(behaviour(parent), behaviour(child))
            self.assertEqual(state_of(parent), state_of(child))


if __name__ == '__main__':
    unittest.main()
