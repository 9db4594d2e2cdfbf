"""numpy arrays in, compared with the same values as plain Python lists.

Two-dimensional float arrays are read as one buffer, one-dimensional float64
rows and integer labels of every size through their buffers; everything else
(other dtypes, byte orders, subclasses) item by item. Whatever the path, an
array must give what the list of its values gives: the same predictions, or
the same exception with the same message. Each case below is run both ways.

Skipped where numpy is missing (Python 2 here).
"""
import sys
import unittest
import warnings

from kavro_decision_tree import KavroDecisionTree
from suite_helpers import outcome

try:
    import numpy as np
except ImportError:
    np = None

NAN = float('nan')
INF = float('inf')


def plain(values):
    """The values of an array as nested lists of Python floats and ints; a
    list is taken element by element."""
    if isinstance(values, np.ndarray):
        return values.tolist()
    return [plain(v) for v in values] if isinstance(values, (list, tuple)) else values.item()


def run(x, y, probe, max_depth=0):
    """fit(x, y), then predict on the training rows and on `probe`: the labels,
    or the first exception."""
    def call():
        model = KavroDecisionTree(max_depth)
        model.fit(x, y)
        return model.predict(x), model.predict(probe)
    return outcome(call)


@unittest.skipIf(np is None, 'numpy is not installed for this interpreter')
class NumpyCase(unittest.TestCase):
    def setUp(self):
        # float32 copies of the awkward values overflow to infinity on purpose.
        self.errors = np.seterr(over='ignore')
        rng = np.random.RandomState(20240605)
        # Few distinct values per feature, so that ties and repeated thresholds
        # occur, and the awkward floats in every column.
        self.values = rng.randint(0, 6, size=(60, 5)).astype(np.float64) / 4
        awkward = [NAN, 0.0, -0.0, INF, -INF, 1e300, -1e300, 1e-40, 1e-320, 0.1,
                   3.4028235677973366e+38, 3.4028235e+38, 1 + 2.0 ** -24, 16777217.0]
        for i, v in enumerate(awkward):
            self.values[3 * i, i % 5] = v
            self.values[3 * i + 1, (i + 2) % 5] = -v
        self.labels = rng.randint(-3, 4, size=60)
        self.probe = plain(self.values[::7] + 0.125)

    def tearDown(self):
        np.seterr(**self.errors)

    def assertSameAsLists(self, x, y, name, probe=None):
        """The array case and its plain-list twin give the same outcome."""
        probe = self.probe if probe is None else probe
        refs = sys.getrefcount(x), sys.getrefcount(y)
        got = run(x, y, probe)
        self.assertEqual((sys.getrefcount(x), sys.getrefcount(y)), refs, name)
        expected = run(plain(x), plain(y), probe)
        self.assertEqual(got, expected, name)
        return got


class RowsTest(NumpyCase):
    def layouts(self, base):
        """(name, array) for every layout of a copy of `base`."""
        big = np.zeros((3 * base.shape[0], 2 * base.shape[1] + 1), dtype=base.dtype)
        big[::3, 1::2] = base
        read_only = base.copy()
        read_only.setflags(write=False)
        unaligned = np.frombuffer(b'\0' + base.tobytes(), dtype=base.dtype, offset=1)
        return [
            ('C order', np.ascontiguousarray(base)),
            ('Fortran order', np.asfortranarray(base)),
            ('rows sliced', base[5:40]),
            ('every other row', base[::2]),
            ('rows reversed', base[::-1]),
            ('columns sliced', base[:, 1:4]),
            ('every other column', base[:, ::2]),
            ('both reversed', base[::-1, ::-1]),
            ('Fortran, reversed rows', np.asfortranarray(base)[::-1]),
            ('inside a larger array', big[::3, 1::2]),
            ('read-only', read_only),
            ('unaligned', unaligned.reshape(base.shape)),
            ('one row repeated (zero stride)', np.broadcast_to(base[3], base.shape)),
            ('one column', base[:, 2:3]),
            ('no rows', base[:0]),
            ('no columns', base[:, :0]),
            ('transposed', base.T.copy().T),
        ]

    def test_float_arrays_in_every_layout_give_what_their_lists_give(self):
        for dtype in (np.float32, np.float64):
            base = self.values.astype(dtype)
            for name, x in self.layouts(base):
                y = self.labels[:x.shape[0]]
                self.assertSameAsLists(x, y, (np.dtype(dtype).name, name))
                # Predicting from the array, after training on lists.
                model = KavroDecisionTree(0)
                model.fit(plain(base), plain(self.labels))
                self.assertEqual(outcome(lambda: model.predict(x)),
                                 outcome(lambda: model.predict(plain(x))),
                                 (np.dtype(dtype).name, name, 'predict'))

    def test_two_columns_not_side_by_side(self):
        # The label follows the second column, so reading any other value in
        # its place grows another tree.
        rng = np.random.RandomState(7)
        base = rng.randint(0, 50, size=(3000, 2)).astype(np.float32)
        y = (base[:, 1] > 20).astype(np.int64) + (base[:, 1] > 40)
        wide = np.zeros((3000, 4), dtype=np.float32)
        wide[:, ::2] = base
        probe = plain(base[::50] + 0.5)
        for name, x in [('Fortran order', np.asfortranarray(base)),
                        ('columns reversed', np.ascontiguousarray(base[:, ::-1])[:, ::-1]),
                        ('every other column', wide[:, ::2])]:
            self.assertSameAsLists(x, y, name, probe)

    def test_no_resize_while_a_call_reads_the_array_in_place(self):
        # The labels are converted after x is taken in place, so a label's
        # conversion runs while the fit holds x. It stops the fit at once,
        # before anything reads the rows, whatever the resize did.
        class Stop(Exception):
            pass
        x = self.values[:, :4].astype(np.float32)
        seen = []

        class Label(object):
            def __index__(self):
                try:
                    x.resize((2, 4), refcheck=False)
                    seen.append('resized')
                except ValueError as error:
                    seen.append(str(error))
                raise Stop()
            __int__ = __index__

        model = KavroDecisionTree(0)
        self.assertRaises(Stop, model.fit, x, [Label()] + [0] * (len(x) - 1))
        self.assertEqual(len(seen), 1)
        self.assertTrue(seen[0].startswith('cannot resize an array that references or is '
                                           'referenced'), seen[0])
        # Once the call is over, nothing of it holds the array.
        x.resize((2, 4), refcheck=False)
        self.assertEqual(x.shape, (2, 4))

    def test_every_value_is_read_as_the_same_float(self):
        # A model with one leaf per distinct single-precision value (each value
        # twice, with a label of its own), trained on lists, tells apart
        # neighbouring floats: rows read one ulp off land in another leaf.
        halfway = 3.4028235677973366e+38  # rounds to infinity; just below it, to FLT_MAX
        doubles = [0.1, -0.1, 1.0 / 3, 0.0, 1e-40, 1e-45, -7.1e-46, 1e-320, 1e300, -1e300,
                   1 + 2.0 ** -24, 1 + 3 * 2.0 ** -24, 16777217.0, halfway,
                   np.nextafter(halfway, 0), -halfway, 3.4028234663852886e+38, INF, -INF]
        singles = np.array(doubles).astype(np.float32)
        neighbours = np.concatenate([singles, np.nextafter(singles, np.float32(INF)),
                                     np.nextafter(singles, np.float32(-INF))])
        distinct = sorted(set(neighbours.tolist()))
        model = KavroDecisionTree(0)
        model.fit([[v] for v in distinct for _ in (0, 1)],
                  [k for k in range(len(distinct)) for _ in (0, 1)])
        for dtype in (np.float64, np.float32):
            column = np.array(doubles + neighbours.tolist()).astype(dtype)
            wide = np.zeros((len(column), 3), dtype=dtype)
            wide[:, 1] = column
            expected = model.predict([[v] for v in column.tolist()])
            self.assertEqual(len(set(expected)), len(set(column.astype(np.float32).tolist())))
            layouts = [('C order', wide[:, 1:]), ('Fortran order', np.asfortranarray(wide)[:, 1:]),
                       ('rows reversed', wide[::-1, 1:]), ('columns reversed', wide[:, 1::-1])]
            for name, x in layouts:
                for rows in (x, list(x)):
                    self.assertEqual(model.predict(rows), model.predict(plain(x)),
                                     (np.dtype(dtype).name, name, type(rows)))

    def test_other_dtypes_are_read_item_by_item_with_the_same_result(self):
        small = self.values[:, :3].copy()
        small[~np.isfinite(small)] = 2.0  # integers and half floats have no such values
        small = np.clip(small, -8, 8)
        cases = [
            ('big-endian float64', self.values.astype('>f8')),
            ('big-endian float32', self.values.astype('>f4')),
            ('float16', small.astype(np.float16)),
            ('longdouble', small.astype(np.longdouble)),
            ('int64', (small * 4).astype(np.int64)),
            ('int8', (small * 4).astype(np.int8)),
            ('bool', small > 0.5),
        ]
        for name, x in cases:
            self.assertSameAsLists(x, self.labels, name)

    def test_rows_of_float64_and_lists_of_numpy_scalars(self):
        for dtype in (np.float32, np.float64):
            base = self.values.astype(dtype)
            cases = [
                ('list of 1-D arrays', list(base)),
                ('list of strided 1-D arrays', list(np.asfortranarray(base)[:, ::-1])),
                ('tuple of 1-D arrays', tuple(base)),
                ('list of lists of scalars', [list(row) for row in base]),
            ]
            for name, x in cases:
                self.assertSameAsLists(x, self.labels, (np.dtype(dtype).name, name))

    def test_subclasses_are_taken_as_they_iterate(self):
        class Shifted(np.ndarray):
            """Rows shifted by one: a buffer read would miss the shift."""
            def __getitem__(self, i):
                return np.ndarray.__getitem__(self, i) + 1.0

            def __iter__(self):
                return (self[i] for i in range(len(self)))

        base = self.values
        shifted = base.view(Shifted)
        self.assertEqual(run(shifted, self.labels, self.probe),
                         run(plain(base + 1.0), plain(self.labels), self.probe))
        # np.matrix iterates as 1 x n matrices: no row is a flat sequence.
        with warnings.catch_warnings():
            warnings.simplefilter('ignore', PendingDeprecationWarning)
            matrix = np.asmatrix(base)
        self.assertEqual(run(matrix, self.labels, self.probe),
                         run(list(matrix), self.labels, self.probe))

    def test_arrays_of_other_dimensions_are_taken_as_they_iterate(self):
        # A 1-D array is a sequence of numbers, not of rows; a 3-D one yields 2-D
        # rows, whose items are arrays of one number; a 0-D one is no sequence.
        for x in (self.values[:, 0], self.values.reshape(60, 5, 1), np.float64(1.0)):
            iterated = list(x) if x.ndim else x
            self.assertEqual(run(x, self.labels, self.probe),
                             run(iterated, self.labels, self.probe), x.shape)


class LabelsTest(NumpyCase):
    def test_integer_arrays_give_what_their_lists_give(self):
        x = self.values.astype(np.float32)
        for dtype in (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                      np.uint64, np.intc, np.uintc, np.longlong, np.ulonglong, np.intp,
                      np.uintp):
            y = (self.labels + 4).astype(dtype)  # non-negative, for the unsigned types
            big = np.zeros(3 * len(y), dtype=dtype)
            big[::3] = y
            read_only = y.copy()
            read_only.setflags(write=False)
            layouts = [('contiguous', y), ('reversed', y[::-1]), ('strided', big[::3]),
                       ('read-only', read_only), ('short', y[:7]),
                       ('little-endian', y.astype(np.dtype(dtype).newbyteorder('<'))),
                       ('big-endian', y.astype(np.dtype(dtype).newbyteorder('>')))]
            for name, labels in layouts:
                self.assertSameAsLists(x, labels, (np.dtype(dtype).name, name))

    def test_labels_out_of_range_fail_as_the_same_numbers_in_a_list(self):
        x = self.values[:8]
        cases = [
            (np.int64, [0, 1, 2 ** 31 - 1, -2 ** 31, 0, 1, 1, 0]),       # the extremes pass
            (np.int64, [0, 1, 2 ** 31, 0, 0, 0, 0, 0]),
            (np.int64, [0, 1, 2, -2 ** 31 - 1, 0, 0, 0, 0]),
            (np.int64, [-2 ** 63, 2 ** 63 - 1, 0, 0, 0, 0, 0, 0]),
            (np.uint64, [0, 1, 2 ** 63, 0, 0, 0, 0, 0]),                 # beyond a C long
            (np.uint64, [0, 2 ** 64 - 1, 0, 0, 0, 0, 0, 0]),
            (np.uint64, [0, 2 ** 32, 2 ** 63, 0, 0, 0, 0, 0]),           # the first failure decides
            (np.uint64, [0, 2 ** 63, 2 ** 32, 0, 0, 0, 0, 0]),
            (np.uint64, [0, 2 ** 31 - 1, 1, 1, 0, 0, 0, 0]),
            (np.uint32, [0, 2 ** 31, 1, 0, 0, 0, 0, 0]),
            (np.uint32, [0, 2 ** 32 - 1, 1, 0, 0, 0, 0, 0]),
            (np.int64, [0, 1]),                                          # fewer labels than rows
        ]
        for dtype, values in cases:
            y = np.array(values, dtype=dtype)
            got = self.assertSameAsLists(x, y, (np.dtype(dtype).name, values))
            for labels in (y[::-1], list(y), list(y[::-1])):  # backwards; numpy scalars
                self.assertEqual(run(x, labels, self.probe),
                                 run(plain(x), plain(labels), self.probe),
                                 (np.dtype(dtype).name, values, type(labels)))
            if any(v >= 2 ** 31 or v < -2 ** 31 for v in values):
                self.assertEqual(got[:2], ('error', OverflowError), values)

    def test_other_label_dtypes(self):
        x = self.values
        cases = [('bool', self.labels > 0), ('float64', self.labels * 1.5),
                 ('float32', (self.labels * 1.5).astype(np.float32))]
        for name, y in cases:
            self.assertSameAsLists(x, y, name)
        # 2-D labels yield 1-D arrays, which convert as their single number does.
        column = self.labels.reshape(60, 1)
        self.assertEqual(run(x, column, self.probe), run(x, list(column), self.probe))


if __name__ == '__main__':
    unittest.main()
