# -*- coding: utf-8 -*-
"""The Python face of kavro_decision_tree: the module and its class, argument
binding, the conversion of Python values, and the learner as seen through fit
and predict."""
import gc
import math
import os
import signal
import sys
import unittest
import weakref

import kavro_decision_tree
from kavro_decision_tree import KavroDecisionTree

from suite_helpers import PY3, SKIP_ON_PY3, long_int, trained

NAN = float('nan')
INF = float('inf')
FLOAT_MAX = 3.4028234663852886e+38  # the largest single-precision value

# A depth fingerprint: one feature 0..9 with alternating labels. The trees of
# max_depth 0 (no limit) and 1 to 8 all label the probe rows differently, so the
# probe's labels tell which depth limit a model holds.
DEPTH_X = [[float(i)] for i in range(10)]
DEPTH_Y = [i % 2 for i in range(10)]
DEPTH_PROBE = [[i + 0.5] for i in range(-1, 10)]

# Three rows with one feature: the best split is at 2.0, so with max_depth 2 the
# root tests "value < 2.0" and its two children are leaves labelled 0 and 1.
SMALL_X = [[1.0], [2.0], [3.0]]
SMALL_Y = [0, 1, 1]


def fingerprint(model):
    model.fit(DEPTH_X, DEPTH_Y)
    return model.predict(DEPTH_PROBE)


def not_a_float(value):
    """The interpreter's message for a feature value that is not a number
    (math.sqrt converts its argument the way a feature value is converted)."""
    return str(raised(lambda: math.sqrt(value)))


def not_an_integer(value):
    """The interpreter's message for a label that is not an integer-like number."""
    if PY3:
        return "'%s' object cannot be interpreted as an integer" % type(value).__name__
    return 'an integer is required'


def raised(call):
    """The exception that call() raises, or None."""
    try:
        call()
    except Exception as error:  # pylint: disable=broad-except
        return error
    return None


class Sequence(object):
    """A sequence with its own length answer and an iteration that records
    which items were requested. `length` is a number, or an exception to raise."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length
        self.requested = []
        self.touched = []

    def __len__(self):
        self.touched.append('__len__')
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, index):
        self.touched.append('__getitem__')
        return self.items[index]

    def __iter__(self):
        self.touched.append('__iter__')
        for index, item in enumerate(self.items):
            self.requested.append(index)
            if isinstance(item, Exception):
                raise item
            yield item


class ErrorAssertions(unittest.TestCase):
    longMessage = True

    def assertRaisesExactly(self, exc_type, args, call, case):
        """call() raises exc_type itself (no subclass) with exactly these args."""
        error = raised(call)
        self.assertIsNotNone(error, '%s: nothing raised' % case)
        self.assertIs(type(error), exc_type, '%s: raised %r' % (case, error))
        self.assertEqual(args, error.args, '%s: raised %r' % (case, error))

    def assertInterpreterError(self, reference, call, case):
        """call() raises what the interpreter raises for reference()."""
        expected = raised(reference)
        assert expected is not None, case
        self.assertRaisesExactly(type(expected), expected.args, call, case)


class ModuleAndClassTest(unittest.TestCase):
    longMessage = True

    def test_names_and_documentation(self):
        # Python 3 reports the empty docstring of a built-in class or method as
        # None; Python 2 as ''.
        empty_doc = None if PY3 else ''
        cases = [
            ('module __doc__', kavro_decision_tree.__doc__, ''),
            ('class __name__', KavroDecisionTree.__name__, 'KavroDecisionTree'),
            ('class __module__', KavroDecisionTree.__module__, 'kavro_decision_tree'),
            ('class __doc__', KavroDecisionTree.__doc__, empty_doc),
            ('fit __doc__', KavroDecisionTree.fit.__doc__, empty_doc),
            ('predict __doc__', KavroDecisionTree.predict.__doc__, empty_doc),
            ('bound fit __doc__', KavroDecisionTree(1).fit.__doc__, empty_doc),
            ('class in module', kavro_decision_tree.KavroDecisionTree, KavroDecisionTree),
        ]
        for case, actual, expected in cases:
            self.assertEqual(expected, actual, case)
            self.assertIs(type(expected), type(actual), case)

    def test_type_flags(self):
        if PY3:
            # Python 3 adds flags of its own (version tags, immutability); what
            # matters: READY, and neither BASETYPE nor HAVE_GC.
            flags = KavroDecisionTree.__flags__
            self.assertEqual((1 << 12, 0, 0),
                             (flags & (1 << 12), flags & (1 << 10), flags & (1 << 14)))
            return
        # Default flags with CHECKTYPES, plus READY once the type is registered;
        # neither BASETYPE nor HAVE_GC nor HAVE_NEWBUFFER.
        self.assertEqual(0x201fb | 0x1000, KavroDecisionTree.__flags__)

    def test_not_subclassable(self):
        def subclass():
            class Derived(KavroDecisionTree):
                pass
            return Derived
        self.assertIsInstance(raised(subclass), TypeError)

    def test_instance_is_closed(self):
        model = KavroDecisionTree(3)
        cases = [
            ('setattr', AttributeError, lambda: setattr(model, 'extra', 1)),
            ('setattr of a method name', AttributeError, lambda: setattr(model, 'fit', None)),
            ('__dict__', AttributeError, lambda: model.__dict__),
            ('weak reference', TypeError, lambda: weakref.ref(model)),
        ]
        for case, exc_type, call in cases:
            self.assertIsInstance(raised(call), exc_type, case)
        self.assertFalse(gc.is_tracked(model), 'gc tracking')

    def test_only_fit_and_predict_are_shown(self):
        model = KavroDecisionTree(3)
        model.fit(SMALL_X, SMALL_Y)
        own = set(dir(model)) - set(dir(object()))
        # __setstate__ is pickle's: object has none of its own.
        self.assertEqual(set(['fit', 'predict', '__setstate__']), own)


class BindingTest(ErrorAssertions):

    def test_messages(self):
        model = KavroDecisionTree(2)
        x, y = SMALL_X, SMALL_Y
        too_many_new = 'KavroDecisionTree.__new__() takes at most 1 argument (2 given)'
        too_many_fit = 'KavroDecisionTree.fit() takes at most 2 arguments (3 given)'
        too_many_predict = 'KavroDecisionTree.predict() takes at most 1 argument (2 given)'
        depth_missing = "Required argument ('max_depth') (pos 1) not found"
        x_missing = "Required argument ('x') (pos 1) not found"
        y_missing = "Required argument ('y') (pos 2) not found"
        cases = [
            ('new()', lambda: KavroDecisionTree(), depth_missing),
            ('new(5, 6)', lambda: KavroDecisionTree(5, 6), too_many_new),
            ('new(5, max_depth=5)', lambda: KavroDecisionTree(5, max_depth=5), too_many_new),
            ('new(depth=5)', lambda: KavroDecisionTree(depth=5), depth_missing),
            ('new(None, None)', lambda: KavroDecisionTree(None, None), too_many_new),
            ('fit()', lambda: model.fit(), x_missing),
            ('fit(x)', lambda: model.fit(x), y_missing),
            ('fit(y=y)', lambda: model.fit(y=y), x_missing),
            ('fit(x, y, 1)', lambda: model.fit(x, y, 1), too_many_fit),
            ('fit(x, y, x=x)', lambda: model.fit(x, y, x=x), too_many_fit),
            ('fit(x, x=x)', lambda: model.fit(x, x=x),
             "Argument given by name ('x') and position (1)"),
            ('fit(x, z=y)', lambda: model.fit(x, z=y), y_missing),
            ('fit(None, None, None)', lambda: model.fit(None, None, None), too_many_fit),
            ('fit(None)', lambda: model.fit(None), y_missing),
            ('predict()', lambda: model.predict(), x_missing),
            ('predict(x, 1)', lambda: model.predict(x, 1), too_many_predict),
            ('predict(x=x, y=1)', lambda: model.predict(x=x, y=1), too_many_predict),
            ('predict(z=x)', lambda: model.predict(z=x), x_missing),
            ('predict(None, None)', lambda: model.predict(None, None), too_many_predict),
        ]
        for case, call, message in cases:
            self.assertRaisesExactly(TypeError, (message,), call, case)

    def test_keywords_bind_like_positions(self):
        expected = fingerprint(KavroDecisionTree(3))
        self.assertEqual(expected, fingerprint(KavroDecisionTree(max_depth=3)), 'max_depth=')

        cases = [
            ('fit(x=, y=)', lambda m: m.fit(x=DEPTH_X, y=DEPTH_Y)),
            ('fit(y=, x=)', lambda m: m.fit(y=DEPTH_Y, x=DEPTH_X)),
            ('fit(x, y=)', lambda m: m.fit(DEPTH_X, y=DEPTH_Y)),
        ]
        for case, fit in cases:
            model = KavroDecisionTree(3)
            self.assertIsNone(fit(model), case)
            self.assertEqual(expected, model.predict(x=DEPTH_PROBE), case)


class LongReturningInt(object):
    """What long() (Python 3: int()) calls returns a plain int."""
    def __long__(self):
        return 4

    if PY3:
        __int__ = __long__


class IntOnly(object):
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexOnly(object):
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class DepthConversionTest(ErrorAssertions):

    def test_accepted_values(self):
        # The depth a model got is read from its trees, against a model built
        # with the plain int.
        cases = [
            ('True', True, 1),
            ('False', False, 0),
            ('5', 5, 5),
            ('5L', long_int(5), 5),
            ('2**64-1', 2 ** 64 - 1, 0),  # no level is ever that deep: no limit
            ('3.9', 3.9, 3),
            ('"7"', '7', 7),
            ('-0.5', -0.5, 0),  # truncated toward zero before the sign is looked at
            ('__long__ returning an int', LongReturningInt(), 4),
        ]
        prints = dict((depth, fingerprint(KavroDecisionTree(depth))) for depth in range(9))
        self.assertEqual(9, len(set(tuple(p) for p in prints.values())), 'fixture')
        for case, value, depth in cases:
            self.assertEqual(prints[depth], fingerprint(KavroDecisionTree(value)), case)

    @unittest.skipIf(PY3, SKIP_ON_PY3)
    def test_refused_short_ints(self):
        for case, value in [('-1', -1), ('-sys.maxint-1', -sys.maxsize - 1)]:
            self.assertRaisesExactly(OverflowError, (), lambda: KavroDecisionTree(value), case)

    def test_refused_values(self):
        # Python 3's one integer type follows the rules of Python 2's long, with
        # the interpreter's own words for it.
        word = 'int' if PY3 else 'long'
        negative_long = "can't convert negative %s to unsigned" % word
        cases = [
            ('-1L', long_int(-1), OverflowError, (negative_long,)),
            ('2**64', 2 ** 64, OverflowError, ('%s too big to convert' % word,)),
            ('-1.5', -1.5, OverflowError, (negative_long,)),
        ]
        if PY3:
            cases.append(('-2**63 (no short int)', -2 ** 63, OverflowError, (negative_long,)))
        for case, value, exc_type, args in cases:
            self.assertRaisesExactly(exc_type, args, lambda: KavroDecisionTree(value), case)
        for case, value in [('None', None), ('"x"', 'x'), ('list', [1]), ('nan', NAN),
                            ('inf', INF)]:
            self.assertInterpreterError(lambda: long_int(value),
                                        lambda: KavroDecisionTree(value), case)


class RowsConversionTest(ErrorAssertions):

    def test_accepted_shapes(self):
        leaf = trained(1, [[0.0]], [6])  # max_depth 1: the root is a leaf labelled 6
        cases = [
            ('empty list', [], []),
            ('empty string', '', []),
            ('empty tuple', (), []),
            ('one empty row', [[]], [6]),
            ('tuple of tuples', ((1.0, 2.0), ()), [6, 6]),
            ('string rows', ['', ''], [6, 6]),
        ]
        for case, x, expected in cases:
            self.assertEqual(expected, leaf.predict(x), case)

        from_lists = trained(2, SMALL_X, SMALL_Y).predict(DEPTH_PROBE)
        from_tuples = trained(2, tuple(tuple(r) for r in SMALL_X), tuple(SMALL_Y))
        self.assertEqual(from_lists, from_tuples.predict(tuple(tuple(r) for r in DEPTH_PROBE)))

    def test_refused_shapes(self):
        model = trained(2, SMALL_X, SMALL_Y)
        refused = [
            ('generator of rows', (row for row in SMALL_X)),
            ('iterator of rows', iter(SMALL_X)),
            ('flat list', [1.0, 2.0, 3.0]),
            ('None', None),
            ('number', 3),
            ('row of None', [[1.0], None]),
            ('row as a generator', [(v for v in [1.0])]),
            ('set of rows', set([(1.0,)])),
        ]
        for case, x in refused:
            self.assertRaisesExactly(TypeError, (), lambda: model.predict(x), 'predict ' + case)
            self.assertRaisesExactly(TypeError, (), lambda: model.fit(x, [0, 1, 1]), 'fit ' + case)

        # math.sqrt converts its argument the way a feature value is converted.
        for case, x, value in [('["ab"]', ['ab'], 'a'), ('[[1.0, "2"]]', [[1.0, '2']], '2'),
                               ('[[None]]', [[None]], None)]:
            reference = lambda: math.sqrt(value)
            self.assertInterpreterError(reference, lambda: model.predict(x), 'predict ' + case)
            self.assertInterpreterError(reference, lambda: model.fit(x, [0]), 'fit ' + case)

    def test_byte_strings_as_rows(self):
        # Python 3 iterates bytes as small ints, as both iterate a bytearray;
        # Python 2's bytes are its str, whose items are strings.
        by_values = trained(2, [[97.0, 98.0], [1.0, 2.0], [3.0, 1.0]], [1, 2, 2])
        rows = [b'ab', bytearray(b'ab'), b'\x01\x02', bytearray(b'\x03\x01')]
        expected = by_values.predict([[97.0, 98.0], [97.0, 98.0], [1.0, 2.0], [3.0, 1.0]])
        if PY3:
            self.assertEqual(expected, by_values.predict(rows))
            self.assertEqual(expected, trained(2, rows[::-1], [2, 2, 1, 1]).predict(rows))
        else:
            self.assertRaisesExactly(TypeError, (not_a_float('a'),),
                                     lambda: by_values.predict(rows), 'bytes rows')
            self.assertEqual(expected[1::2], by_values.predict(rows[1::2]))

    def test_feature_values(self):
        # Rows [0.0], [1e300], [1e300]: 1e300 becomes +inf in single precision and
        # is the root's threshold, so the largest finite float still goes left.
        model = trained(2, [[0.0], [1e300], [1e300]], [0, 1, 1])
        self.assertEqual([0, 1, 1, 1, 0], model.predict(
            [[FLOAT_MAX], [INF], [1e300], [NAN], [-1e300]]))

        # -1.0 is an ordinary value, not a failed conversion.
        model = trained(2, [[-1.0], [-1], [1.0], [2.0]], [5, 5, 6, 6])
        self.assertEqual([5, 6], model.predict([[-1.0], [1.0]]))
        self.assertRaisesExactly(ValueError, ('Expected a left child node!',),
                                 lambda: KavroDecisionTree(1).predict([[-1.0]]), 'untrained -1.0')

    def test_rows_of_floats_convert_as_other_numbers_do(self):
        # Rows of exact floats are read straight into the rows' block; a float
        # subclass goes the general way, item by item. Both must give the same
        # single-precision values, at the rounding boundaries too.
        class Float(float):
            pass

        awkward = [0.1, -0.0, 1e39, -1e39, FLOAT_MAX, FLOAT_MAX + 2.0 ** 102,
                   FLOAT_MAX + 2.0 ** 103, -(FLOAT_MAX + 2.0 ** 103), 1e-46, 5e-324, NAN, INF,
                   -INF, 2.5, 3.0 - 2 ** -30, 3.0 - 2 ** -22]
        rows = [[v, awkward[(i + 3) % len(awkward)], -v] for i, v in enumerate(awkward)]
        labels = [i % 3 for i in range(len(rows))]
        general = [[Float(v) for v in row] for row in rows]
        reference = trained(0, general, labels)
        cases = [
            ('lists of floats', rows),
            ('tuples and lists', [tuple(row) if i % 2 else row for i, row in enumerate(rows)]),
            ('a general row between', rows[:5] + general[5:6] + rows[6:]),
            ('then a shorter row', rows + [[1.0, 2.0]]),
        ]
        for case, x in cases:
            model = trained(0, x, labels)
            self.assertEqual(reference.__reduce__()[2], model.__reduce__()[2], case)
            self.assertEqual(reference.predict(general), model.predict(x[:len(rows)]), case)

    def test_values_round_to_single_precision(self):
        # Threshold 3.0. 3 - 2**-30 rounds to 3.0 (equal: right); 3 - 2**-22 is
        # the float just below 3.0 (left).
        model = trained(2, SMALL_X, [0, 0, 1])
        self.assertEqual([1, 0], model.predict([[3.0 - 2 ** -30], [3.0 - 2 ** -22]]))


class LabelsConversionTest(ErrorAssertions):

    def test_accepted_labels(self):
        for case, label in [('int32 max', 2147483647), ('int32 min', -2147483648),
                            ('long', long_int(5)), ('bool', True), ('-1', -1), ('0', 0),
                            ('float, truncated', 1.7), ('negative float, truncated', -1.7),
                            ('__int__', IntOnly(4))]:
            model = trained(1, [[0.0]], [label])
            result = model.predict([[0.0]])
            self.assertEqual([int(label)], result, case)
            self.assertIs(int, type(result[0]), case)

    def test_index_only_labels(self):
        # Python 3 reads integers through __index__ (numpy's among them); Python
        # 2 labels need __int__.
        call = lambda: trained(1, [[0.0]], [IndexOnly(9)]).predict([[0.0]])
        if PY3:
            self.assertEqual([9], call())
        else:
            self.assertRaisesExactly(TypeError, ('an integer is required',), call, '__index__')

    def test_refused_labels(self):
        model = KavroDecisionTree(2)
        cases = [
            ('2**31', [2147483648], OverflowError, ()),
            ('-2**31-1', [-2147483649], OverflowError, ()),
            ('2**31 as long', [long_int(2147483648)], OverflowError, ()),
            ('2**63-1', [2 ** 63 - 1], OverflowError, ()),
            ('2**70', [2 ** 70], OverflowError, ('Python int too large to convert to C long',)),
            ('"12"', '12', TypeError, (not_an_integer('1'),)),
            ('[None]', [None], TypeError, (not_an_integer(None),)),
            ('[b"1"]', [b'1'], TypeError, (not_an_integer(b'1'),)),
            ('None', None, TypeError, ()),
            ('generator', (v for v in [0]), TypeError, ()),
            ('number', 0, TypeError, ()),
        ]
        for case, y, exc_type, args in cases:
            self.assertRaisesExactly(exc_type, args, lambda: model.fit([[0.0]], y), case)


class SequenceProtocolTest(ErrorAssertions):

    def test_length_answers_do_not_matter(self):
        # Rows, each row and the labels are converted by iteration; their length
        # only sizes a reservation, however wrong it is or if it fails.
        expected = trained(2, SMALL_X, SMALL_Y).predict(DEPTH_PROBE)
        lengths = [('too small', 1), ('zero', 0), ('too big', 1000), ('huge', 2 ** 62),
                   ('beyond memory', 2 ** 50), ('raises', ValueError('no length')),
                   ('raises TypeError', TypeError('no length'))]
        for case, length in lengths:
            x = Sequence([Sequence(row, length) for row in SMALL_X], length)
            model = KavroDecisionTree(2)
            self.assertIsNone(model.fit(x, Sequence(SMALL_Y, length)), case)
            result = model.predict(Sequence([Sequence(r, length) for r in DEPTH_PROBE], length))
            self.assertEqual(expected, result, case)

    def test_iteration_stops_at_first_failure(self):
        not_an_int = (not_an_integer('x'),)
        model = KavroDecisionTree(2)
        cases = [
            ('labels, text', lambda s: model.fit(SMALL_X, s), [0, 'x', 1, 1, 0],
             TypeError, not_an_int),
            ('labels, out of range', lambda s: model.fit(SMALL_X, s), [0, 2 ** 31, 1],
             OverflowError, ()),
            ('labels, iteration raises', lambda s: model.fit(SMALL_X, s),
             [0, KeyError('boom'), 1], KeyError, ('boom',)),
            ('rows, not a sequence', lambda s: model.predict(s), [[1.0], 7, [2.0]],
             TypeError, ()),
            ('row values, text', lambda s: model.predict([s]), [1.0, 'x', 2.0],
             TypeError, (not_a_float('x'),)),
        ]
        for case, call, items, exc_type, args in cases:
            sequence = Sequence(items)
            self.assertRaisesExactly(exc_type, args, lambda: call(sequence), case)
            self.assertEqual([0, 1], sequence.requested, case)

    def test_an_error_from_iter_becomes_an_empty_type_error(self):
        """An object whose __iter__ raises gives no iterator, which the module
        reports as it reports an object that is no sequence: TypeError without
        a message, whatever __iter__ raised (KeyboardInterrupt too), for x, a
        row and y alike. What the iteration raises afterwards passes through
        (test_iteration_stops_at_first_failure)."""
        class IterRaises(object):
            def __init__(self, items, error):
                self.items = items
                self.error = error

            def __len__(self):
                return len(self.items)

            def __getitem__(self, index):
                return self.items[index]

            def __iter__(self):
                raise self.error

        model = trained(2, SMALL_X, SMALL_Y)
        expected = model.predict(DEPTH_PROBE)
        for error in (ValueError('from __iter__'), KeyboardInterrupt()):
            cases = [
                ('fit, x', lambda: model.fit(IterRaises(SMALL_X, error), SMALL_Y)),
                ('fit, a row', lambda: model.fit([IterRaises(SMALL_X[0], error)] + SMALL_X[1:],
                                                 SMALL_Y)),
                ('fit, y', lambda: model.fit(SMALL_X, IterRaises(SMALL_Y, error))),
                ('predict, x', lambda: model.predict(IterRaises(DEPTH_PROBE, error))),
                ('predict, a row', lambda: model.predict([IterRaises(DEPTH_PROBE[0], error)])),
            ]
            for case, call in cases:
                self.assertRaisesExactly(TypeError, (), call, '%s, %r' % (case, error))
            self.assertEqual(expected, model.predict(DEPTH_PROBE))

    def test_labels_untouched_when_rows_fail(self):
        cases = [
            ('rows not a sequence', None, TypeError, ()),
            ('row value refused', [[1.0], ['ab']], TypeError, (not_a_float('a'),)),
            ('rows iteration raises', Sequence([[1.0], KeyError('rows')]), KeyError, ('rows',)),
        ]
        for case, x, exc_type, args in cases:
            y = Sequence([0, 1])
            self.assertRaisesExactly(exc_type, args, lambda: KavroDecisionTree(2).fit(x, y), case)
            self.assertEqual([], y.touched, case)
        # Both refused: the error of x is the one raised.
        self.assertRaisesExactly(TypeError, (not_a_float('a'),),
                                 lambda: KavroDecisionTree(2).fit([['ab']], None), 'both refused')


class BehaviourTest(ErrorAssertions):

    def test_results(self):
        model = KavroDecisionTree(2)
        self.assertIsNone(model.fit(SMALL_X, SMALL_Y))
        first, second = model.predict(SMALL_X), model.predict(SMALL_X)
        self.assertEqual([0, 1, 1], first)
        self.assertIsNot(first, second)
        self.assertIs(list, type(first))
        self.assertEqual([int] * 3, [type(label) for label in first])
        self.assertEqual([], model.predict([]))
        self.assertEqual([], KavroDecisionTree(2).predict([]))

    def test_untrained_model(self):
        left = ('Expected a left child node!',)
        right = ('Expected a right child node!',)
        cases = [
            ('negative', [[-1e-30]], left),
            ('-inf', [[-INF]], left),
            ('zero', [[0.0]], right),
            ('negative zero', [[-0.0]], right),
            ('positive', [[2.0, -1.0]], right),
            ('nan', [[NAN]], right),
        ]
        model = KavroDecisionTree(3)
        for case, x, args in cases:
            self.assertRaisesExactly(ValueError, args, lambda: model.predict(x), case)
        self.assertIsInstance(raised(lambda: model.predict([[]])), ValueError, 'empty row')

    def test_routing(self):
        # Threshold 2.0: strictly below goes left (0); equal, above and NaN go right.
        model = trained(2, SMALL_X, SMALL_Y)
        cases = [
            ('below', [1.9999999], 0),
            ('equal', [2.0], 1),
            ('above', [7.0], 1),
            ('nan', [NAN], 1),
            ('-inf', [-INF], 0),
            ('+inf', [INF], 1),
            ('extra values ignored', [1.0, NAN, 9.0], 0),
        ]
        self.assertEqual([label for _, _, label in cases],
                         model.predict([row for _, row, _ in cases]))

    def test_ties_go_to_the_earliest_sample(self):
        cases = [
            # Thresholds 5.0 and 3.0 cost the same; 5.0 (first sample) wins, so
            # 2.0 lands with 1.0, 3.0, 4.0 (labels 0, 1, 1 -> 1).
            ('split between samples', [[5.0], [1.0], [3.0], [4.0]], [0, 0, 1, 1], 2,
             [[2.0], [5.0]], [1, 0]),
            # Identical columns: feature 0 is tested, feature 1 ignored.
            ('split between features', [[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]], [0, 1, 1], 2,
             [[1.0, 9.0], [2.0, 0.0]], [0, 1]),
            # No label repeats: the leaf takes the first sample's label.
            ('leaf label, 5 then 2', [[1.0], [2.0]], [5, 2], 3, [[0.0], [3.0]], [5, 5]),
            ('leaf label, 2 then 5', [[1.0], [2.0]], [2, 5], 3, [[0.0], [3.0]], [2, 2]),
            # Most frequent labels tie: the smallest wins.
            ('leaf label, modes', [[1.0]] * 5, [3, 1, 3, 1, 2], 1, [[0.0]], [1]),
        ]
        for case, x, y, depth, rows, expected in cases:
            self.assertEqual(expected, trained(depth, x, y).predict(rows), case)

    def test_unequal_lengths_use_the_shorter(self):
        expected = trained(2, SMALL_X, SMALL_Y).predict(DEPTH_PROBE)
        cases = [
            ('extra row', SMALL_X + [[1.5]], SMALL_Y),
            ('extra label', SMALL_X, SMALL_Y + [0]),
        ]
        for case, x, y in cases:
            self.assertEqual(expected, trained(2, x, y).predict(DEPTH_PROBE), case)

    def test_surplus_rows_and_labels_are_still_converted(self):
        # Only the pairs are trained on, but every row and label is read: one
        # that fails conversion fails the fit, and the model keeps its tree.
        model = trained(2, SMALL_X, SMALL_Y)
        expected = model.predict(DEPTH_PROBE)
        cases = [
            ('surplus label beyond 32 bits', SMALL_X, SMALL_Y + [2 ** 40], OverflowError, ()),
            ('surplus row of text', SMALL_X + [['a']], SMALL_Y, TypeError, (not_a_float('a'),)),
            ('surplus row None', SMALL_X + [None], SMALL_Y, TypeError, ()),
        ]
        for case, x, y, exc_type, args in cases:
            self.assertRaisesExactly(exc_type, args, lambda: model.fit(x, y), case)
            self.assertEqual(expected, model.predict(DEPTH_PROBE), case)

    def test_identical_rows(self):
        # Nothing lies below the threshold, so only a right chain is grown.
        for depth in (2, 3):
            model = trained(depth, [[4.0]] * 3, [1, 2, 2])
            self.assertEqual([2, 2, 2], model.predict([[4.0], [5.0], [NAN]]), depth)
            self.assertRaisesExactly(ValueError, ('Expected a left child node!',),
                                     lambda: model.predict([[3.9]]), depth)

    def test_retraining_replaces_the_tree(self):
        model = trained(2, SMALL_X, SMALL_Y)
        model.fit([[1.0], [2.0], [3.0]], [4, 4, 9])
        expected = trained(2, [[1.0], [2.0], [3.0]], [4, 4, 9]).predict(DEPTH_PROBE)
        self.assertEqual(expected, model.predict(DEPTH_PROBE))
        # The depth limit stays.
        model = KavroDecisionTree(3)
        model.fit(SMALL_X, SMALL_Y)
        self.assertEqual(fingerprint(KavroDecisionTree(3)), fingerprint(model))

    def test_failed_fit_keeps_the_tree(self):
        cases = [
            ('binding', lambda m: m.fit(SMALL_X), TypeError),
            ('too many', lambda m: m.fit(SMALL_X, SMALL_Y, 1), TypeError),
            ('rows refused', lambda m: m.fit(None, SMALL_Y), TypeError),
            ('labels refused', lambda m: m.fit(SMALL_X, [0, 1, 'x']), TypeError),
            ('label out of range', lambda m: m.fit(SMALL_X, [0, 1, 2 ** 31]), OverflowError),
            ('no rows', lambda m: m.fit([], SMALL_Y), ValueError),
            ('no labels', lambda m: m.fit(SMALL_X, []), ValueError),
            ('first row empty', lambda m: m.fit([[]] + SMALL_X, [0] + SMALL_Y), ValueError),
            ('later row shorter', lambda m: m.fit([[1.0], [], [2.0]], SMALL_Y), ValueError),
        ]
        for case, call, exc_type in cases:
            model = trained(2, DEPTH_X, DEPTH_Y)
            before = model.predict(DEPTH_PROBE)
            self.assertIs(exc_type, type(raised(lambda: call(model))), case)
            self.assertEqual(before, model.predict(DEPTH_PROBE), case)

    def test_failed_predict_changes_nothing(self):
        model = trained(3, [[4.0]] * 3, [1, 2, 2])
        for case, rows, exc_type in [('missing child', [[4.0], [3.0]], ValueError),
                                     ('empty row', [[4.0], []], ValueError),
                                     ('conversion', [[4.0], ['x']], TypeError)]:
            self.assertIs(exc_type, type(raised(lambda: model.predict(rows))), case)
            self.assertEqual([2], model.predict([[4.0]]), case)

    def test_reentrant_fit(self):
        model = KavroDecisionTree(2)

        class Reentering(object):
            ran = False

            def __float__(self):
                model.fit([[0.0], [1.0], [2.0]], [7, 8, 8])
                Reentering.ran = True
                return 2.0

        self.assertIsNone(model.fit([[1.0], [Reentering()], [3.0]], SMALL_Y))
        self.assertTrue(Reentering.ran)
        self.assertEqual(trained(2, SMALL_X, SMALL_Y).predict(DEPTH_PROBE),
                         model.predict(DEPTH_PROBE))

    def test_fork_after_training(self):
        parent = trained(4, DEPTH_X, DEPTH_Y)
        expected = parent.predict(DEPTH_PROBE)
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                signal.alarm(60)  # a child stuck on the worker pool dies by signal
                child = KavroDecisionTree(4)
                child.fit(DEPTH_X, DEPTH_Y)
                code = 0 if child.predict(DEPTH_PROBE) == expected else 1
                if parent.predict(DEPTH_PROBE) != expected:
                    code = 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertTrue(os.WIFEXITED(status), 'child ended by signal %d' % os.WTERMSIG(status))
        self.assertEqual(0, os.WEXITSTATUS(status))
        self.assertEqual(expected, parent.predict(DEPTH_PROBE))


if __name__ == '__main__':
    unittest.main()
