"""Reference counts around every entry of KavroDecisionTree.

A call borrows its arguments: whatever it succeeds or fails with, the arguments,
their rows and every item they hold must end with the reference counts they had
before it, and a result must be a fresh object that only the caller holds.
Items are made at run time (float('1.25'), int('100000'), objects of the test
classes below) so that no interpreter cache blurs their counts.
"""

import struct
import sys
import unittest

import kavro_decision_tree

from suite_helpers import (Boom, Number, Seq, clear_exception, integer_types, long_int,
                           trained, unicode_text, xrange)

try:
    import buffer_exporter
except ImportError:
    buffer_exporter = None

K = kavro_decision_tree.KavroDecisionTree


def fresh(value):
    """A float object of its own."""
    return float(repr(value))


def label(value):
    """An int object of its own (beyond the small-int cache)."""
    return int(str(value))


def training_set(n=6):
    """Two features per row, one of them a Number; two labels, one of them a Number."""
    x = [[fresh(i + 0.5), Number(fresh(i % 3 + 0.25))] for i in range(n)]
    y = [label(100000 + i % 2) for i in range(n - 1)] + [Number(label(100001))]
    return x, y


def watched(*objects):
    """The objects, and recursively the items, rows, sequences and errors they hold."""
    out = []
    for o in objects:
        out.append(o)
        if isinstance(o, (list, tuple)):
            out.extend(watched(*o))
        elif isinstance(o, dict):
            out.extend(watched(*o.values()))
        elif isinstance(o, Seq):
            out.extend(watched(o.items, o.len_error, o.iter_error))
        elif isinstance(o, Number):
            out.extend(watched(o.value, o.error))
        elif buffer_exporter is not None and isinstance(o, buffer_exporter.SequenceExporter):
            out.extend(watched(*list(o)))
    return [o for o in out if o is not None]


def run(call, args, kwargs):
    """(exception type or None, result or None); the exception is cleared, so that
    its traceback keeps no frame, and no frame keeps an argument, alive."""
    try:
        return None, call(*args, **kwargs)
    except Exception as error:  # pylint: disable=broad-except
        kind = type(error)
        clear_exception(error)
        del error
        return kind, None


def shared(o):
    """Objects that the interpreter itself holds many references to."""
    return (o is None or isinstance(o, (type, bool)) or
            (isinstance(o, integer_types) and -5 <= o <= 256))


def references_beyond(container):
    """Every object held inside `container` (through tuples and lists) that is
    not shared, with the references to it that the container does not account
    for. Each is made by the call for its result, so the right figure is the
    same for all of them: that of an object held once, as the caller's
    references to the container itself are counted separately."""
    held = {}
    pending = [container] if isinstance(container, (tuple, list)) else []
    while pending:
        for item in pending.pop():
            held.setdefault(id(item), [item, 0])[1] += 1
            if isinstance(item, (tuple, list)):
                pending.append(item)
    item = None  # the loop's last item, no reference of the container's
    return [(repr(entry[0])[:60], sys.getrefcount(entry[0]) - entry[1])
            for entry in held.values() if not shared(entry[0])]


# What references_beyond gives for an object that only its container holds.
BASELINE = references_beyond([float('1.5')])[0][1]


class RefcountCase(unittest.TestCase):
    def check_cases(self, cases):
        """cases: (name, expected exception type or None, callable, args, kwargs)."""
        for name, expected, call, args, kwargs in cases:
            # The class too: a result that holds it (as __reduce__'s does) must
            # give its reference back with the result.
            objects = watched(K, getattr(call, '__self__', None), args, kwargs)
            before = [sys.getrefcount(o) for o in objects]
            outcome, result = run(call, args, kwargs)
            self.assertIs(outcome, expected, name)
            if result is not None:
                # Only `result` and getrefcount's argument refer to a new object,
                # and only the result refers to the new objects it holds.
                self.assertEqual(sys.getrefcount(result), 2, name)
                extra = [(o, n) for o, n in references_beyond(result) if n != BASELINE]
                self.assertEqual(extra, [], '%s: %r' % (name, extra))
            del result
            after = [sys.getrefcount(o) for o in objects]
            changed = [(repr(o)[:60], b, a) for o, b, a in zip(objects, before, after) if a != b]
            self.assertEqual(changed, [], '%s: %r' % (name, changed))


class EntryRefcountTest(RefcountCase):
    def test_constructor(self):
        self.check_cases([
            ('int', None, K, (label(100000),), {}),
            ('keyword long', None, K, (), {'max_depth': long_int('500')}),
            ('float through long()', None, K, (fresh(3.9),), {}),
            ('object through long()', None, K, (Number(label(7000)),), {}),
            ('too many arguments', TypeError, K, (fresh(3.0), fresh(4.0)), {}),
            ('by name and position', TypeError, K, (fresh(3.0),), {'max_depth': fresh(3.0)}),
            ('missing', TypeError, K, (), {'depth': fresh(3.0)}),
            ('negative int', OverflowError, K, (label(-100000),), {}),
            ('negative long', OverflowError, K, (long_int('-500'),), {}),
            ('long of 2**64', OverflowError, K, (long_int('18446744073709551616'),), {}),
            ('negative float', OverflowError, K, (fresh(-1.5),), {}),
            ('__long__ raises', Boom, K, (Number(7, Boom('depth')),), {}),
            ('no number', TypeError, K, ([fresh(1.0)],), {}),
        ])

    def test_fit(self):
        m = trained(4, *training_set())

        def rows_failing_at(k, fail):
            x, y = training_set()
            x[k] = fail(x[k])
            return x, y

        def labels_failing_at(k, fail):
            x, y = training_set()
            y[k] = fail(y[k])
            return x, y

        self.check_cases([
            ('lists', None, m.fit, training_set(), {}),
            ('keywords in any order', None, m.fit, (), dict(zip(('x', 'y'), training_set()))),
            ('tuples and custom sequences', None, m.fit,
             (Seq([tuple(r) for r in training_set()[0]]), Seq(training_set()[1])), {}),
            ('__len__ of x, a row and y raise', None, m.fit,
             (Seq([Seq(r, len_error=Boom('row')) for r in training_set()[0]],
                  len_error=Boom('x')),
              Seq(training_set()[1], len_error=Boom('y'))), {}),
            ('too many arguments', TypeError, m.fit, training_set() + ([fresh(1.0)],), {}),
            ('x by name and position', TypeError, m.fit, training_set()[:1],
             {'x': training_set()[0]}),
            ('y missing', TypeError, m.fit, training_set()[:1], {'z': training_set()[1]}),
            ('x no sequence', TypeError, m.fit, (Number(fresh(1.0)), training_set()[1]), {}),
            ('x a generator', TypeError, m.fit,
             ((r for r in training_set()[0]), training_set()[1]), {}),
            ('row no sequence', TypeError, m.fit,
             rows_failing_at(3, lambda row: Number(fresh(2.0))), {}),
            ('row element raises', Boom, m.fit,
             rows_failing_at(3, lambda row: [row[0], Number(fresh(1.0), Boom('f')), fresh(2.0)]),
             {}),
            ('row element no number', TypeError, m.fit,
             rows_failing_at(2, lambda row: [row[0], [fresh(1.0)]]), {}),
            ('x iteration raises midway', Boom, m.fit,
             (Seq(training_set()[0], iter_error=Boom('x'), fail_at=3), training_set()[1]), {}),
            ('row iteration raises midway', Boom, m.fit,
             rows_failing_at(4, lambda row: Seq(row + [fresh(9.0)], iter_error=Boom('row'),
                                                fail_at=1)), {}),
            ('y no sequence', TypeError, m.fit, (training_set()[0], Number(label(100000))), {}),
            ('label above 32 bits', OverflowError, m.fit,
             labels_failing_at(2, lambda v: label(2 ** 31)), {}),
            ('label beyond a C long', OverflowError, m.fit,
             labels_failing_at(2, lambda v: long_int('1180591620717411303424')), {}),
            ('label raises', Boom, m.fit,
             labels_failing_at(2, lambda v: Number(v, Boom('label'))), {}),
            ('y iteration raises midway', Boom, m.fit,
             (training_set()[0], Seq(training_set()[1], iter_error=Boom('y'), fail_at=4)), {}),
            ('learner: no labels', ValueError, m.fit, (training_set()[0], []), {}),
            ('learner: a later row too short', ValueError, m.fit,
             rows_failing_at(4, lambda row: row[:1]), {}),
        ])

    def test_predict(self):
        m = trained(4, *training_set())

        def rows_failing_at(k, fail):
            x = training_set()[0]
            x[k] = fail(x[k])
            return x,

        self.check_cases([
            ('lists', None, m.predict, training_set()[:1], {}),
            ('empty', None, m.predict, ([],), {}),
            ('keyword', None, m.predict, (), {'x': training_set()[0]}),
            ('custom sequences, __len__ raising', None, m.predict,
             (Seq([tuple(r) for r in training_set()[0]], len_error=Boom('x')),), {}),
            ('too many arguments', TypeError, m.predict, training_set()[:1] + ([],), {}),
            ('x by name and position', TypeError, m.predict, training_set()[:1],
             {'x': training_set()[0]}),
            ('x missing', TypeError, m.predict, (), {'y': training_set()[0]}),
            ('x no sequence', TypeError, m.predict, (Number(fresh(1.0)),), {}),
            ('row no sequence', TypeError, m.predict,
             rows_failing_at(1, lambda row: Number(fresh(2.0))), {}),
            ('row element raises', Boom, m.predict,
             rows_failing_at(2, lambda row: [Number(fresh(1.0), Boom('f')), row[1]]), {}),
            ('x iteration raises midway', Boom, m.predict,
             (Seq(training_set()[0], iter_error=Boom('x'), fail_at=2),), {}),
            ('row iteration raises midway', Boom, m.predict,
             rows_failing_at(2, lambda row: Seq(row, iter_error=Boom('row'), fail_at=1)), {}),
            ('learner: empty row', ValueError, m.predict,
             rows_failing_at(3, lambda row: []), {}),
            ('learner: untrained model', ValueError, K(3).predict, training_set()[:1], {}),
        ])

    def test_saving_and_loading(self):
        m = trained(4, *training_set())
        state = bytes(m.__reduce__()[2])
        deep = K(label(100000))
        deep.fit(*training_set())

        def fresh_state(n=None):
            return (state[:n] + b'.')[:-1] if n is not None else (state + b'.')[:-1]

        self.check_cases([
            ('__reduce__', None, m.__reduce__, (), {}),
            ('__reduce__ untrained', None, K(3).__reduce__, (), {}),
            # A depth limit beyond the small integers that the interpreter shares.
            ('__reduce__ of a large limit', None, deep.__reduce__, (), {}),
            ('str', None, m.__setstate__, (fresh_state(),), {}),
            ('bytearray', None, m.__setstate__, (bytearray(state),), {}),
            ('memoryview', None, m.__setstate__, (memoryview(fresh_state()),), {}),
            ('truncated', ValueError, m.__setstate__, (fresh_state(-1),), {}),
            ('truncated memoryview', ValueError, m.__setstate__,
             (memoryview(fresh_state(30)),), {}),
            ('unicode', TypeError, m.__setstate__, (unicode_text(fresh_state(4), 'latin-1'),), {}),
            ('no bytes', TypeError, m.__setstate__, (Number(fresh(1.0)),), {}),
            ('no argument', TypeError, m.__setstate__, (), {}),
            ('two arguments', TypeError, m.__setstate__, (fresh_state(), fresh_state()), {}),
        ])
        # The reduced tuple's arguments and state are new objects that only it holds.
        _, args, saved = m.__reduce__()
        self.assertEqual((2, 2), (sys.getrefcount(args), sys.getrefcount(saved)))

    def test_none_is_balanced_over_many_calls(self):
        m = K(3)
        x, y = training_set()
        bad_y = y[:2] + [label(2 ** 31)]
        m.fit(x, y)
        before = sys.getrefcount(None)
        for _ in xrange(1000):
            m.fit(x, y)
        self.assertEqual(sys.getrefcount(None), before)
        # Errors made by the module itself carry no value; none may borrow None's.
        for call, args in [(m.fit, (x, bad_y)), (m.fit, (x,)), (K, (label(-100000),)),
                           (K(3).predict, (x,))]:
            before = sys.getrefcount(None)
            for _ in xrange(1000):
                run(call, args, {})
            self.assertEqual(sys.getrefcount(None), before, call)


@unittest.skipUnless(buffer_exporter is not None, 'buffer_exporter is not built')
class BufferRefcountTest(RefcountCase):
    """Rows and labels read as buffers: besides the counts, every view that the
    module obtains is released exactly once, whatever the call's outcome."""

    @staticmethod
    def floats(values, **options):
        """A 1-D float32 exporter of `values`, taking every other item of its data
        when `strided` is set; further options go to the exporter."""
        strided = options.pop('strided', False)
        data = values if not strided else [v for v in values for _ in (0, 1)]
        return buffer_exporter.Exporter(
            struct.pack('<%df' % len(data), *data), options.pop('format', '<f'), 4,
            (len(values),), (8 if strided else 4,), **options)

    def rows(self, n=6):
        """Rows of two values, each kind of exporter in turn: taken as buffers
        (contiguous and strided), and rejected ones read as sequences instead."""
        makers = [
            lambda a, b: self.floats([a, b]),
            lambda a, b: self.floats([a, b], strided=True),
            lambda a, b: buffer_exporter.Exporter(  # 8-byte items
                struct.pack('<2d', a, b), 'd', 8, (2,), (8,), items=[fresh(a), fresh(b)]),
            lambda a, b: buffer_exporter.Exporter(  # two dimensions
                struct.pack('<2f', a, b), 'f', 4, (1, 2), (8, 4), items=[fresh(a), fresh(b)]),
            lambda a, b: self.floats([a, b], no_strides=True, items=[fresh(a), fresh(b)]),
            lambda a, b: self.floats([a, b], refuse=True, items=[fresh(a), fresh(b)]),
        ]
        return [makers[i % len(makers)](i + 0.5, i % 3 + 0.25) for i in range(n)]

    @staticmethod
    def labels(n=6, format='i'):
        values = [100000 + i % 2 for i in range(n)]
        return buffer_exporter.Exporter(struct.pack('<%di' % n, *values), format, 4, (n,), (4,))

    def check_views(self, cases):
        self.check_cases(cases)
        for name, _, call, args, kwargs in cases:
            for o in watched(args, kwargs):
                if isinstance(o, buffer_exporter.Exporter):
                    self.assertEqual(o.released(), o.acquired(), name)

    def test_buffers_on_success_and_failure(self):
        m = trained(4, *training_set())
        untaken = [self.floats([1.0, 2.0]), Number(fresh(1.0), Boom('f'))]
        unequal = self.rows()
        unequal[4] = self.floats([4.5])
        rows, y = self.rows(), self.labels(format='<l')
        self.check_views([
            ('fit', None, m.fit, (self.rows(), self.labels()), {}),
            ('predict', None, m.predict, (self.rows(),), {}),
            ('fit, y rejected and no sequence', TypeError, m.fit,
             (self.rows(), self.floats([1.0] * 6)), {}),
            ('fit, a row after buffers fails', Boom, m.fit,
             ([self.floats([1.0, 2.0]), [Number(fresh(1.0), Boom('f'))]], self.labels()), {}),
            ('predict, a row after buffers fails', TypeError, m.predict, (untaken,), {}),
            ('fit, learner fails', ValueError, m.fit, (unequal, self.labels()), {}),
            ('predict on an untrained model', ValueError, K(2).predict, (self.rows(),), {}),
        ])
        # Every exporter that the conversion reached was asked for a view.
        self.assertIsNone(run(m.fit, (rows, y), {})[0])
        for o in rows[:5] + [y]:
            self.assertEqual((o.acquired(), o.released()), (1, 1))


class ReleaseTimeTest(unittest.TestCase):
    """A call keeps the rows it iterates alive until it returns, except rows
    whose release nobody can see: exact lists and tuples of plain numbers,
    which go as soon as they are read."""

    def test_rows_go_early_only_where_nobody_can_tell(self):
        deleted = []
        seen_by_probe = []

        class Logged(list):
            def __del__(self):
                deleted.append(len(self))

        class Probe(object):
            """A feature whose conversion runs after every Logged row was read."""
            def __float__(self):
                seen_by_probe.append(len(deleted))
                return 0.5

        def values(i):
            return [fresh(i % 5 + 0.5), fresh(i % 4 + 0.25)]

        class Fresh(object):
            """Builds each row as it is iterated: the call holds its only reference."""
            def __init__(self, n):
                self.n = n

            def __len__(self):
                return self.n + 1

            def __getitem__(self, i):
                raise AssertionError('rows are iterated, not indexed')

            def __iter__(self):
                for i in range(self.n):
                    kind = i % 3
                    if kind == 0:
                        yield values(i)  # floats: read straight into the matrix
                    elif kind == 1:
                        yield tuple(int(v) for v in values(i))  # ints: converted one by one
                    else:
                        yield Logged(values(i))
                yield [Probe(), fresh(1.0)]

        n = 30
        plain = [values(i) if i % 3 != 1 else [float(int(v)) for v in values(i)]
                 for i in range(n)] + [[0.5, 1.0]]
        y = [i % 3 for i in range(n + 1)]
        expected = trained(4, plain, y).predict(plain)
        n_logged = len([i for i in range(n) if i % 3 == 2])
        for call in ('fit', 'predict'):
            model = trained(4, plain, y)
            del deleted[:], seen_by_probe[:]
            if call == 'fit':
                model.fit(Fresh(n), y)
                got = model.predict(plain)
            else:
                got = model.predict(Fresh(n))
            self.assertEqual(got, expected, call)
            self.assertEqual(seen_by_probe, [0], call)
            self.assertEqual(len(deleted), n_logged, call)


if __name__ == '__main__':
    unittest.main()
