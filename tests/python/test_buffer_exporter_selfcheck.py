"""Checks the test-only buffer exporter against the interpreter's own buffer
consumers (memoryview, PyBuffer_ToContiguous), so that tests built on it can
trust it."""

import operator
import struct
import sys
import unittest

import buffer_exporter as bx

DATA = bytes(bytearray(range(24)))


def byte_value(item):
    """An item of a "B" memoryview: a 1-byte str in Python 2, an int in Python 3."""
    return item if isinstance(item, int) else ord(item)


def is_sequence(o):
    """What PySequence_Check says (Python 3 has no operator.isSequenceType): a
    type with item access that is no dict."""
    if hasattr(operator, "isSequenceType"):
        return operator.isSequenceType(o)
    return hasattr(type(o), "__getitem__") and not isinstance(o, dict)


def floats(*values):
    return struct.pack("<%df" % len(values), *values)


class ExporterTest(unittest.TestCase):
    def test_memoryview_sees_the_layout(self):
        e = bx.Exporter(floats(*range(6)), "<f", 4, (2, 3), (12, 4))
        m = memoryview(e)
        self.assertEqual((m.format, m.itemsize, m.ndim, m.readonly), ("<f", 4, 2, True))
        self.assertEqual((m.shape, m.strides), ((2, 3), (12, 4)))
        self.assertEqual(m.tobytes(), floats(*range(6)))

    def test_strided_and_reversed_views_read_the_right_items(self):
        # Python 2.7's memoryview.tolist() ignores strides; indexing honours them.
        every_fourth = memoryview(bx.Exporter(DATA, "B", 1, (3,), (4,), offset=1))
        self.assertEqual([byte_value(every_fourth[i]) for i in range(3)], [1, 5, 9])
        backwards = memoryview(bx.Exporter(DATA, "B", 1, (3,), (-5,), offset=20))
        self.assertEqual([byte_value(backwards[i]) for i in range(3)], [20, 15, 10])
        cases = [
            ((2, 3), (12, 4), 0, [0, 4, 8, 12, 16, 20]),
            ((2, 3), (-12, -4), 23, [23, 19, 15, 11, 7, 3]),
            ((3, 2), (1, 3), 0, [0, 3, 1, 4, 2, 5]),  # Fortran order
        ]
        for shape, strides, offset, expected in cases:
            info = bx.view_info(bx.Exporter(DATA, "B", 1, shape, strides, offset=offset))
            self.assertEqual(list(bytearray(info["bytes"])), expected, (shape, strides))

    def test_every_view_is_released_once(self):
        e = bx.Exporter(DATA, "B", 1, (24,), (1,))
        baseline = sys.getrefcount(e)
        m = memoryview(e)
        self.assertEqual((e.acquired(), e.released()), (1, 0))
        del m
        self.assertEqual((e.acquired(), e.released()), (1, 1))
        self.assertEqual(sys.getrefcount(e), baseline)
        self.assertTrue(bx.view_info(e)["same_obj"])
        self.assertEqual((e.acquired(), e.released()), (2, 2))

    def test_refused_and_unsatisfiable_requests_raise_buffer_error(self):
        refusing = bx.Exporter(DATA, "B", 1, (24,), (1,), refuse=True)
        self.assertRaises(BufferError, memoryview, refusing)
        self.assertEqual(refusing.acquired(), 0)
        strided = bx.Exporter(DATA, "B", 1, (3,), (2,))
        for flags in (bx.SIMPLE, bx.ND, bx.C_CONTIGUOUS, bx.FULL_RO | bx.WRITABLE):
            self.assertRaises(BufferError, bx.view_info, strided, flags)
        self.assertEqual(strided.acquired(), 0)

    def test_views_report_what_was_asked_and_what_misbehaves(self):
        e = bx.Exporter(DATA, "<f", 4, (2, 3), (12, 4))
        simple = bx.view_info(e, bx.SIMPLE)
        self.assertEqual((simple["format"], simple["shape"], simple["strides"]), (None, None, None))
        self.assertEqual((simple["len"], simple["ndim"], simple["readonly"]), (24, 2, 1))
        self.assertIsNone(bx.view_info(bx.Exporter(DATA, None, 4, (6,), (4,)))["format"])
        bad = bx.view_info(bx.Exporter(DATA, "<f", 4, (2, 3), (12, 4), no_shape=True,
                                       no_strides=True))
        self.assertEqual((bad["format"], bad["shape"], bad["strides"]), ("<f", None, None))
        self.assertIsNone(bad["suboffsets"])

    def test_layouts_outside_the_data_are_rejected(self):
        for shape, strides, offset in [((25,), (1,), 0), ((3,), (-1,), 0), ((2,), (1,), 25),
                                       ((2, 2), (1,), 0), ((-1,), (1,), 0)]:
            self.assertRaises(ValueError, bx.Exporter, DATA, "B", 1, shape, strides, offset)
        self.assertRaises(ValueError, bx.Exporter, DATA, "B", 1, (25,), (0,), no_strides=True)
        self.assertEqual(bx.Exporter(DATA, "B", 1, (0,), (999,)).acquired(), 0)


class SequenceExporterTest(unittest.TestCase):
    def test_items_make_a_sequence_and_plain_exporters_are_not(self):
        s = bx.Exporter(DATA, "B", 1, (3,), (1,), items=[[1.0, 2.0], "x", 7])
        self.assertIsInstance(s, bx.SequenceExporter)
        self.assertIsInstance(s, bx.Exporter)
        self.assertTrue(is_sequence(s))
        self.assertEqual((len(s), list(s), s[-1]), (3, [[1.0, 2.0], "x", 7], 7))
        self.assertRaises(IndexError, lambda: s[3])
        self.assertEqual(memoryview(s).tobytes(), DATA[:3])
        self.assertFalse(is_sequence(bx.Exporter(DATA, "B", 1, (3,), (1,))))
        self.assertRaises(TypeError, bx.SequenceExporter, DATA, "B", 1, (3,), (1,))


if __name__ == "__main__":
    unittest.main()
