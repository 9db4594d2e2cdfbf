"""Rows of `x` and the labels `y` read through the buffer protocol.

A row that exports a one-dimensional buffer of 4-byte floats is copied in one
go, bit for bit and in index order; one of 8-byte floats is rounded item by item
as float() values are. A `y` of integers of any size is read in index order, and
an item outside the label range fails as that number in a list would. Any other
buffer, and any failed request, falls back silently to reading the object as a
sequence. `x` itself is asked for a buffer only when it is a numpy array.

The exporters come from the test-only `buffer_exporter` module. A
SequenceExporter whose raw bytes and sequence items hold different numbers shows
which of the two paths read it. The host is little-endian with an 8-byte native
`long`, as the formats below assume.
"""
import array
import struct
import sys
import unittest

import buffer_exporter as bx
from kavro_decision_tree import KavroDecisionTree
from suite_helpers import outcome

INF = float('inf')
LEFT, RIGHT = 0, 1


def f32(*values):
    return struct.pack('<%df' % len(values), *values)


def i32(*values):
    return struct.pack('<%di' % len(values), *values)


def f32_bits(*bits):
    return struct.pack('<%dI' % len(bits), *bits)


def f32_value(bits):
    return struct.unpack('<f', f32_bits(bits))[0]


def split_at(threshold_row):
    """A model whose root compares feature 0 with the first value of
    `threshold_row`: rows below it get LEFT, all others RIGHT."""
    model = KavroDecisionTree(2)
    model.fit([[-INF], threshold_row, threshold_row], [LEFT, RIGHT, RIGHT])
    return model


def read_row(row, n):
    """The first `n` values of `row` as the module sees them, each of 0 to 7."""
    values = []
    for k in range(n):
        # Feature k runs 0..7 in pairs labelled by their value; the other
        # features are constant, so every split of this tree tests feature k.
        rows, labels = [], []
        for v in range(8):
            rows += [[0.0] * k + [float(v)]] * 2
            labels += [v, v]
        model = KavroDecisionTree(16)
        model.fit(rows, labels)
        values += model.predict([row])
    return values


def read_labels(y, n_pairs):
    """The labels at positions 0, 2, 4, ... of `y` as the module sees them.
    Samples 2i and 2i+1 share the value i, so each pair ends in one leaf, which
    takes the label of its first sample."""
    model = KavroDecisionTree(16)
    model.fit([[float(i)] for i in range(n_pairs) for _ in (0, 1)], y)
    return model.predict([[float(i)] for i in range(n_pairs)])


class BufferCase(unittest.TestCase):
    def setUp(self):
        self.exporters = []
        # Below 1.0 is LEFT. Rows below hold 0.5 in their bytes and 2.0 in
        # their items, so LEFT means the buffer was read, RIGHT the sequence.
        self.probe = split_at([1.0])

    def tearDown(self):
        for e in self.exporters:
            self.assertEqual(e.acquired(), e.released(), 'a view was not released')

    def exporter(self, *args, **kwargs):
        e = bx.Exporter(*args, **kwargs)
        self.exporters.append(e)
        return e

    def two_faced_row(self, format, itemsize, shape=None, strides=None, **kwargs):
        """A row whose bytes say 0.5 (as float32, repeated over 8 bytes) and
        whose items say 2.0."""
        shape = shape or (8 // itemsize,)
        strides = strides or (itemsize,)
        return self.exporter(f32(0.5, 0.5), format, itemsize, shape, strides,
                             items=[2.0], **kwargs)

    def path_of_row(self, row):
        label, = self.probe.predict([row])
        return {LEFT: 'buffer', RIGHT: 'sequence'}[label]


class RowFormatTest(BufferCase):
    def test_float_formats_are_read_as_buffers(self):
        # The bytes of two floats 0.5 read as one double are 2**-15 or so: LEFT too.
        cases = [(format, 4) for format in ('f', '@f', '=f', '<f')]
        cases += [(format, 8) for format in ('d', '@d', '=d', '<d')]
        for format, itemsize in cases:
            row = self.two_faced_row(format, itemsize)
            self.assertEqual(self.path_of_row(row), 'buffer', format)
            self.assertEqual((row.acquired(), row.released()), (1, 1), format)

    def test_other_formats_and_item_sizes_fall_back_to_the_items(self):
        cases = [
            ('>f', 4), ('!f', 4), ('>d', 8),  # big-endian
            ('e', 2), ('g', 16), ('B', 1), ('i', 4), ('q', 8),
            (None, 4),               # no format: unsigned bytes
            ('ff', 4), ('', 4), ('<ff', 4), ('f', 8), ('d', 4),
        ]
        for format, itemsize in cases:
            row = self.two_faced_row(format, itemsize)
            self.assertEqual(self.path_of_row(row), 'sequence', (format, itemsize))
            self.assertEqual((row.acquired(), row.released()), (1, 1), (format, itemsize))

    def test_unusable_views_fall_back_to_the_items(self):
        cases = [
            ('two dimensions', dict(shape=(1, 2), strides=(8, 4))),
            ('refused request', dict(refuse=True)),
            ('no shape reported', dict(no_shape=True)),
            ('no strides reported', dict(no_strides=True)),
        ]
        for name, options in cases:
            row = self.two_faced_row('f', 4, **options)
            self.assertEqual(self.path_of_row(row), 'sequence', name)
        # A refused request leaves no exception behind: a loop's end would
        # raise one still pending.
        for _ in ():
            pass

    def test_an_empty_buffer_is_an_empty_row(self):
        empty = self.exporter(b'', 'f', 4, (0,), (4,))  # not a sequence
        root_only = KavroDecisionTree(1)
        root_only.fit([[1.0], [2.0], [3.0]], [7, 7, 8])
        self.assertEqual(root_only.predict([empty]), [7])
        # A tree that tests feature 0 finds no value in it.
        two_faced = self.exporter(b'', 'f', 4, (0,), (4,), items=[2.0])
        self.assertRaises(ValueError, self.probe.predict, [two_faced])


class RowContentTest(BufferCase):
    # Memory holds 7 between the items that the view selects.
    LAYOUTS = [
        ('contiguous', [1, 1, 2, 2, 3, 3], (6,), (4,), 0),
        ('stride 8', [1, 7, 1, 7, 2, 7, 2, 7, 3, 7, 3], (6,), (8,), 0),
        ('negative stride from an offset', [3, 7, 3, 7, 2, 7, 2, 7, 1, 7, 1], (6,), (-8,), 40),
    ]

    def test_strided_views_are_copied_in_index_order(self):
        for name, memory, shape, strides, offset in self.LAYOUTS:
            row = self.exporter(f32(*memory), 'f', 4, shape, strides, offset)
            self.assertEqual(read_row(row, 6), [1, 1, 2, 2, 3, 3], name)

    def test_buffer_values_keep_their_bits(self):
        smallest = 0x00000001  # the smallest subnormal, not flushed to zero
        model = split_at(self.exporter(f32_bits(smallest), 'f', 4, (1,), (4,)))
        self.assertEqual(model.predict([[0.0], [f32_value(smallest)]]), [LEFT, RIGHT])
        probes = [
            (0x00000000, LEFT),   # 0.0
            (0x80000000, LEFT),   # -0.0
            (smallest, RIGHT),
            (0xff800001, RIGHT),  # a NaN with the sign set and a payload: not a negative number
            (0x7fc00000, RIGHT),  # a quiet NaN
        ]
        for bits, label in probes:
            row = self.exporter(f32_bits(bits), 'f', 4, (1,), (4,))
            self.assertEqual(model.predict([row]), [label], hex(bits))

    @unittest.skipIf(sys.version_info[0] >= 3, "Python 3's memoryview yields numbers")
    def test_python2_memoryviews_of_doubles_are_read_as_their_items(self):
        # Python 2's memoryview yields its items as byte strings, which are no
        # numbers: the buffer behind it must not make the row valid.
        doubles = self.exporter(struct.pack('<2d', 0.5, 2.0), 'd', 8, (2,), (8,))
        self.assertEqual(read_row(doubles, 2), [0, 2])
        self.assertRaises(TypeError, self.probe.predict, [memoryview(doubles)])

    def test_double_rows_give_the_thresholds_of_the_same_floats_in_a_list(self):
        # Each value as the threshold of a model, once from an 8-byte buffer row
        # (every other item, backwards) and once from a list: the two models
        # must send every probe the same way. The probes are the values
        # themselves and their single-precision neighbours.
        def double(bits):
            return struct.unpack('<d', struct.pack('<Q', bits))[0]
        halfway = 3.4028235677973366e+38  # FLT_MAX + 2**103: rounds to infinity
        values = [0.1, -0.1, 1.0 / 3, 0.0, -0.0, INF, -INF, float('nan'), 1e300, -1e300,
                  halfway, -halfway, double(struct.unpack('<Q', struct.pack('<d', halfway))[0] - 1),
                  3.4028234663852886e+38, 1e-40, -1e-45, 7e-46, 1e-46, 1e-320,
                  1 + 2.0 ** -24, 1 + 3 * 2.0 ** -24, 16777217.0, -1.0]
        probes = [-INF, INF]
        for v in values:
            try:
                bits, = struct.unpack('<I', f32(v))
            except (OverflowError, SystemError):
                continue
            probes += [f32_value(b) for b in (bits - 1, bits, bits + 1) if 0 <= b < 2 ** 32]
        for v in values:
            # The row [v, 9.0], read backwards from the last of three doubles.
            row = self.exporter(struct.pack('<3d', 9.0, 9.0, v), '<d', 8, (2,), (-16,), 16)
            from_buffer = split_at(row)
            from_list = split_at([v, 9.0])
            self.assertEqual(from_buffer.predict([[p] for p in probes]),
                             from_list.predict([[p] for p in probes]), repr(v))

    def test_double_rows_are_rounded_as_floats_are(self):
        def double_row(value):
            return self.exporter(struct.pack('<d', value), 'd', 8, (1,), (8,), items=[value])
        tenth_bits, = struct.unpack('<I', f32(0.1))  # 0.1 rounded to single precision
        tenth, below_tenth = f32_value(tenth_bits), f32_value(tenth_bits - 1)
        model = split_at(double_row(0.1))
        self.assertEqual(model.predict([[below_tenth], [tenth], [0.1]]), [LEFT, RIGHT, RIGHT])
        model = split_at(double_row(1e300))  # beyond single precision: infinity
        self.assertEqual(model.predict([[3.4028234663852886e+38], [INF]]), [LEFT, RIGHT])


class CtypesTest(unittest.TestCase):
    """ctypes arrays are read as sequences, item by item: the same trees as
    lists, and each value passes through a Python float, which quiets a
    signalling NaN (a buffer that is copied keeps its bits)."""

    @staticmethod
    def first_threshold_bits(row):
        # Three rows of one label: every candidate costs 0 and the first row's
        # first value, the earliest candidate, becomes the root's threshold.
        model = KavroDecisionTree(1)
        model.fit([row, [1.0], [1.0]], [0, 0, 0])
        state = bytes(model.__reduce__()[2])
        return struct.unpack('<I', state[24 + 13:24 + 17])[0]

    def test_ctypes_arrays_are_read_item_by_item(self):
        import ctypes
        x = [[1.0, 9.0], [2.0, 8.0], [3.0, 7.0], [4.0, 6.0]]
        y = [5, 5, 6, 6]
        model = KavroDecisionTree(0)
        model.fit([(ctypes.c_float * 2)(*row) for row in x], (ctypes.c_int32 * 4)(*y))
        self.assertEqual(y, model.predict(x))

        signalling = 0x7f800001
        row = (ctypes.c_float * 1)(f32_value(signalling))
        self.assertEqual(signalling | 0x00400000, self.first_threshold_bits(row))
        if sys.version_info[0] >= 3:
            self.assertEqual(signalling, self.first_threshold_bits(
                array.array('f', f32_bits(signalling))))
            labels = memoryview((ctypes.c_int32 * 4)(*y))
        else:
            # Python 2's memoryview of a ctypes array is refused as labels.
            self.assertRaises(TypeError, KavroDecisionTree(0).fit, x,
                              memoryview((ctypes.c_int32 * 4)(*y)))
            labels = (ctypes.c_int32 * 4)(*y)
        model.fit(x, labels)
        self.assertEqual(y, model.predict(x))


class RowsArgumentTest(BufferCase):
    def test_x_itself_is_never_read_as_a_buffer(self):
        data = f32(0.5, 0.5, 0.5, 0.5)
        bare = self.exporter(data, 'f', 4, (2, 2), (8, 4))
        for call in (lambda: self.probe.predict(bare),
                     lambda: KavroDecisionTree(2).fit(bare, [0, 1])):
            with self.assertRaises(TypeError) as caught:
                call()
            self.assertEqual(str(caught.exception), '')
        self.assertEqual(bare.acquired(), 0)

        # Taken row by row, as a 2-D array iterates: each row a 1-D buffer.
        rows = [self.exporter(f32(v), 'f', 4, (1,), (4,)) for v in (0.5, 1.5)]
        x = self.exporter(data, 'f', 4, (2, 2), (8, 4), items=rows)
        self.assertEqual(self.probe.predict(x), [LEFT, RIGHT])
        self.assertEqual(x.acquired(), 0)
        self.assertEqual([(r.acquired(), r.released()) for r in rows], [(1, 1), (1, 1)])


class LabelTest(BufferCase):
    def two_faced_labels(self, format, itemsize, code, **kwargs):
        """Labels whose bytes say 5, 5, 6, 6 and whose items say 0, 0, 1, 1."""
        data = struct.pack('<4' + code, 5, 5, 6, 6)
        options = dict(shape=(4,), strides=(itemsize,))
        options.update(kwargs)
        return self.exporter(data, format, itemsize, options.pop('shape'),
                             options.pop('strides'), items=[0, 0, 1, 1], **options)

    def test_int32_formats_are_read_as_buffers_without_a_range_check(self):
        extremes = [-2 ** 31, -2 ** 31, 2 ** 31 - 1, 2 ** 31 - 1]
        for format in ('i', '@i', '=i', '<i', '=l', '<l'):
            y = self.exporter(i32(*extremes), format, 4, (4,), (4,), items=[0, 0, 1, 1])
            self.assertEqual(read_labels(y, 2), [-2 ** 31, 2 ** 31 - 1], format)
            self.assertEqual((y.acquired(), y.released()), (1, 1), format)

    # (format, item size, struct code of the item) of every integer format read
    # from the buffer: native sizes for one character or '@', standard sizes
    # (little-endian) for '=' and '<'.
    INTEGER_FORMATS = [
        ('b', 1, 'b'), ('B', 1, 'B'), ('h', 2, 'h'), ('H', 2, 'H'), ('i', 4, 'i'),
        ('I', 4, 'I'), ('l', 8, 'q'), ('L', 8, 'Q'), ('q', 8, 'q'), ('Q', 8, 'Q'),
        ('n', 8, 'q'), ('N', 8, 'Q'), ('@q', 8, 'q'), ('@L', 8, 'Q'), ('=h', 2, 'h'),
        ('<H', 2, 'H'), ('<l', 4, 'i'), ('=L', 4, 'I'), ('<q', 8, 'q'), ('=Q', 8, 'Q'),
        ('<b', 1, 'b'), ('=B', 1, 'B'),
    ]

    def test_integer_formats_of_every_size_are_read_as_buffers(self):
        for format, itemsize, code in self.INTEGER_FORMATS:
            y = self.two_faced_labels(format, itemsize, code)
            self.assertEqual(read_labels(y, 2), [5, 6], format)
            self.assertEqual((y.acquired(), y.released()), (1, 1), format)

    def test_integer_items_fail_as_the_same_numbers_in_a_list(self):
        # Each case: the struct code and the items; the labels of a plain list
        # of the same numbers decide the outcome, the first failing item too.
        beyond_long = [2 ** 63, 2 ** 64 - 1]
        cases = [
            ('q', [0, 1, 2 ** 31 - 1, -2 ** 31]),
            ('q', [0, 2 ** 31, 1, 1]),
            ('q', [0, 1, -2 ** 31 - 1, 2]),
            ('q', [-2 ** 63, 0, 0, 0]),
            ('q', [2 ** 63 - 1, 0, 0, 0]),
            ('Q', [1, 2 ** 31 - 1, 2 ** 31, 0]),
            ('Q', [0, 0, 2 ** 63, 2 ** 32]),
            ('Q', [0, 2 ** 32, 2 ** 64 - 1, 0]),   # the first failing item decides
            ('Q', [0, 2 ** 64 - 1, 2 ** 32, 0]),
            ('Q', beyond_long + [0, 0]),
            ('I', [0, 2 ** 31, 2 ** 32 - 1, 0]),
            ('I', [0, 2 ** 31 - 1, 1, 2]),
            ('H', [0, 2 ** 16 - 1, 1, 2]),
            ('B', [0, 255, 7, 7]),
            ('b', [-128, 127, 0, 0]),
            ('h', [-2 ** 15, 2 ** 15 - 1, 0, 0]),
        ]
        for code, items in cases:
            itemsize = struct.calcsize('<' + code)
            memory = []  # the items with a 0 between neighbours
            for v in items:
                memory += [v, 0]
            data = struct.pack('<%d%s' % (len(memory) - 1, code), *memory[:-1])
            # Every other item, forwards from the first, backwards from the last.
            for stride, offset, order in ((2, 0, items), (-2, 6 * itemsize, items[::-1])):
                y = self.exporter(data, '<' + code, itemsize, (4,), (stride * itemsize,), offset)
                self.assertEqual(outcome(lambda: read_labels(y, 2)),
                                 outcome(lambda: read_labels(list(order), 2)),
                                 (code, order))

    @unittest.skipIf(sys.version_info[0] >= 3, "Python 3's bytes and memoryview yield numbers")
    def test_python2_byte_strings_are_read_as_their_items(self):
        # Python 2's str, buffer and memoryview export bytes but yield their
        # items as strings; a bytearray yields numbers.
        rows = [[0.0], [0.0], [1.0], [1.0]]
        quads = self.exporter(struct.pack('<4q', 5, 5, 6, 6), '<q', 8, (4,), (8,))
        self.assertEqual(read_labels(bytearray('\x05\x05\x06\x06'), 2), [5, 6])
        for y in ('\x05\x05\x06\x06', buffer('\x05\x05\x06\x06'),
                  memoryview('\x05\x05\x06\x06'), memoryview(quads)):
            with self.assertRaises(TypeError) as caught:
                KavroDecisionTree(2).fit(rows, y)
            self.assertEqual(str(caught.exception), 'an integer is required', repr(y))

    def test_other_formats_and_views_fall_back_to_the_items(self):
        cases = [
            ('l', 4, 'i', {}),  # native long is 8 bytes: 4-byte items do not match
            ('q', 4, 'i', {}),
            ('>i', 4, 'i', {}),
            ('>q', 8, 'q', {}),
            ('!H', 2, 'H', {}),
            ('<n', 8, 'q', {}),  # no standard size
            ('?', 1, 'B', {}),
            ('c', 1, 'B', {}),
            ('f', 4, 'i', {}),
            ('d', 8, 'q', {}),
            ('e', 2, 'h', {}),
            ('ii', 4, 'i', {}),
            ('i', 4, 'i', dict(shape=(2, 2), strides=(8, 4))),
            ('i', 4, 'i', dict(refuse=True)),
            ('i', 4, 'i', dict(no_shape=True)),
            ('i', 4, 'i', dict(no_strides=True)),
        ]
        for format, itemsize, code, options in cases:
            y = self.two_faced_labels(format, itemsize, code, **options)
            self.assertEqual(read_labels(y, 2), [0, 1], (format, options))

    def test_strided_views_are_copied_in_index_order(self):
        for name, memory, shape, strides, offset in RowContentTest.LAYOUTS:
            y = self.exporter(i32(*memory), 'i', 4, shape, strides, offset)
            self.assertEqual(read_labels(y, 3), [1, 2, 3], name)


class ReleaseOnFailureTest(BufferCase):
    def row(self, *values):
        return self.exporter(f32(*values), 'f', 4, (len(values),), (4,))

    def test_views_are_released_when_the_call_fails(self):
        labels = self.exporter(i32(0, 1, 1), 'i', 4, (3,), (4,))
        untouched = self.exporter(i32(0, 1, 1), 'i', 4, (3,), (4,))
        rows = [self.row(0.5), self.row(1.5), self.row(2.5)]
        rejected = self.exporter(f32(0.5, 0.5), '>d', 8, (1,), (8,), items=['a'])
        cases = [
            ('a label fails after buffered rows', TypeError,
             lambda: KavroDecisionTree(2).fit(rows, [0, 1, 'x'])),
            ('a row fails after buffered rows', TypeError,
             lambda: KavroDecisionTree(2).fit(rows + [[1.0, 'x']], untouched)),
            ('a rejected buffer then a failing item', TypeError,
             lambda: self.probe.predict(rows + [rejected])),
            ('the learner fails after buffered rows and labels', ValueError,
             lambda: KavroDecisionTree(2).fit([self.row(1.0), self.row(), self.row(2.0)],
                                              labels)),
            ('an untrained model fails on a buffered row', ValueError,
             lambda: KavroDecisionTree(2).predict(rows)),
        ]
        for name, error, call in cases:
            self.assertRaises(error, call)
            for e in self.exporters:
                self.assertEqual(e.acquired(), e.released(), name)
        self.assertEqual(untouched.acquired(), 0)  # x failed, so y was not looked at
        self.assertEqual((rejected.acquired(), labels.acquired()), (1, 1))


class ArrayModuleTest(unittest.TestCase):
    # Python 2.7's array.array offers only the old buffer interface, so its
    # rows and labels are read as sequences; Python 3's exports 'f' and 'i'
    # buffers, which take the fast path. The trees are the same either way.
    X = [[0.1, 2.0], [0.3, 1.0], [0.2, 3.0], [0.7, 0.5], [0.25, 0.1]]
    Y = [0, 1, 0, 1, 2]
    PROBE = [[0.0, 0.0], [0.3, 9.0], [0.2, 0.0], [1.0, 1.0], [0.25, 0.0]]

    def labels(self, x, y, probe):
        model = KavroDecisionTree(0)
        model.fit(x, y)
        return model.predict(probe)

    def test_arrays_and_buffers_train_as_lists_do(self):
        expected = self.labels(self.X, self.Y, self.PROBE)
        self.assertEqual(len(set(expected)), 3)  # the probe reaches every label

        def exported(row):
            return bx.Exporter(f32(*row), 'f', 4, (len(row),), (4,))
        for code in ('f', 'd'):
            rows = [array.array(code, r) for r in self.X]
            probe = [array.array(code, r) for r in self.PROBE]
            self.assertEqual(self.labels(rows, array.array('i', self.Y), probe), expected, code)
        y = bx.Exporter(i32(*self.Y), 'i', 4, (len(self.Y),), (4,))
        self.assertEqual(self.labels([exported(r) for r in self.X], y,
                                     [exported(r) for r in self.PROBE]),
                         expected)


if __name__ == '__main__':
    unittest.main()
