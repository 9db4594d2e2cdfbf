# -*- coding: utf-8 -*-
"""Signals during fit and predict: a handler that raises stops the call with
its exception (KeyboardInterrupt for Ctrl-C), the model keeps its tree and the
worker pool goes on working; a handler that returns lets the call finish; a
handler may call fit and predict on the very model that is working.

The signals (SIGALRM, whose handler may send the process a real SIGINT) come
from another thread while the call works without the interpreter lock, or
from the reading of a value or of a row. Nothing here asserts a time, and no
outcome depends on one: a signal that came too late for the call is sent
again in another call."""
import array
import os
import pickle
import random
import signal
import unittest

from kavro_decision_tree import KavroDecisionTree
from suite_helpers import CallWatch, Number, peel_off_set, trained

try:
    import numpy
except ImportError:
    numpy = None

# Trees of one level per row, with either of two labels: growth lasts a good
# part of a second on a pool of any size, and every such tree labels every row.
N_ROWS = 5000
ROWS, LABELS_B = peel_off_set(N_ROWS, label=7)
LABELS_C = [8] * N_ROWS
PROBE = ROWS[::50]
# Rows enough that a predict's walk is long on a pool of any size too: all
# but the first few thousand walk the whole depth.
MANY_ROWS = ROWS + [[0.5]] * 100000
SMALL_X = [[100.0], [200.0], [300.0], [400.0]]
SMALL_Y = [5, 5, 6, 6]


class Interrupted(Exception):
    """Raised by the test handlers that stand for a user's own handler."""


def send_alarm():
    os.kill(os.getpid(), signal.SIGALRM)


class SignalTest(unittest.TestCase):
    """The signals come from another thread, sent while the call works without
    the interpreter lock (CallWatch). A signal that reached the call only
    after its last look at the signals is handled just after it returned,
    which the model's state tells: the call is then made again."""

    @classmethod
    def setUpClass(cls):
        # No model is kept here: the interpreter does not free objects that
        # remain at exit, and the sanitized run would report the tree.
        model_b = trained(0, ROWS, LABELS_B)
        cls.labels_b = model_b.predict(MANY_ROWS)
        cls.labels_b_probe = model_b.predict(PROBE)
        cls.labels_c = trained(0, ROWS, LABELS_C).predict(MANY_ROWS)
        cls.small_labels = trained(0, SMALL_X, SMALL_Y).predict(PROBE)

    def setUp(self):
        self.previous_alarm = signal.signal(signal.SIGALRM, signal.SIG_DFL)
        self.previous_int = signal.signal(signal.SIGINT, signal.default_int_handler)

    def tearDown(self):
        signal.signal(signal.SIGALRM, self.previous_alarm)
        signal.signal(signal.SIGINT, self.previous_int)

    def interrupt(self, call, handler, expected, inside=None, reset=None):
        """Runs call() with `handler` on a SIGALRM sent during it; the call
        must raise `expected`. A signal handled only after the call had
        returned (no exception; or the exception raised just after the call
        returned, which `inside()` tells from the model's state) is sent again
        in another call, once `reset()` has put the model back."""
        signal.signal(signal.SIGALRM, handler)
        with CallWatch(send_alarm) as watch:
            while True:
                try:
                    watch.during(call)
                except expected:
                    if inside is None or inside():
                        return
                if reset is not None:
                    reset()

    def handled_during(self, call, handler, setup, landed):
        """Runs setup(), then call() with `handler` on a SIGALRM sent during
        it, until landed(result) tells that the handler ran inside the call (a
        handler that ran only after the call had returned leaves another
        state). Returns call()'s last result."""
        signal.signal(signal.SIGALRM, handler)
        with CallWatch(send_alarm) as watch:
            while True:
                setup()
                result = watch.during(call)
                if watch.acted and landed(result):
                    return result

    def test_exception_stops_the_call_and_keeps_the_tree(self):
        def send_sigint(signum, frame):
            os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C, handled by the default handler

        def raise_own(signum, frame):
            raise Interrupted()

        model = trained(0, SMALL_X, SMALL_Y)
        for handler, expected in ((send_sigint, KeyboardInterrupt), (raise_own, Interrupted)):
            # Either the fit was stopped (the old tree) or the signal came
            # after it returned (the new tree): never anything else.
            self.interrupt(lambda: model.fit(ROWS, LABELS_B), handler, expected,
                           inside=lambda: model.predict(PROBE) != self.labels_b_probe,
                           reset=lambda: model.fit(SMALL_X, SMALL_Y))
            self.assertEqual(self.small_labels, model.predict(PROBE))
        big = trained(0, ROWS, LABELS_C)
        self.interrupt(lambda: big.predict(MANY_ROWS), send_sigint, KeyboardInterrupt)
        self.assertEqual(self.labels_c, big.predict(MANY_ROWS))
        # The pool works on: the same tree as before any interruption.
        model.fit(ROWS, LABELS_B)
        self.assertEqual(self.labels_b, model.predict(MANY_ROWS))

    def test_handler_that_empties_the_sequence_being_read(self):
        """A handler that empties the list being converted ends its reading
        there: the call sees the items read so far, as iterating the list
        would, and nothing beyond its new end is touched. The signal comes
        from the conversion of a value halfway (its __float__ sends it)."""
        model = trained(0, SMALL_X, SMALL_Y)
        n = 200000
        expected = model.predict([[float(i)] for i in range(n)])

        class Signalling(Number):
            def __float__(self):
                send_alarm()
                return float(self.value)

        long_row = [float(i) for i in range(n)]
        for make_x, first in ((lambda: [[float(i)] for i in range(n)], lambda x: x),
                              (lambda: [long_row[:]], lambda x: x[0])):
            x = make_x()
            target = first(x)
            target[n // 2] = ([Signalling(n // 2)] if target is x else Signalling(n // 2))
            signal.signal(signal.SIGALRM, lambda signum, frame: target.__delitem__(slice(None)))
            labels = model.predict(x)
            self.assertEqual([], target)
            self.assertEqual(expected[:len(labels)], labels)
            self.assertLess(len(labels), n)

    def test_handler_that_returns_lets_the_call_finish(self):
        model = KavroDecisionTree(0)
        seen = []

        def record(signum, frame):
            seen.append(model.predict(PROBE))

        def setup():
            model.fit(SMALL_X, SMALL_Y)
            del seen[:]

        # A handler inside the fit sees the old tree.
        self.handled_during(lambda: model.fit(ROWS, LABELS_B), record, setup,
                            lambda _: seen == [self.small_labels])
        self.assertEqual(self.labels_b, model.predict(MANY_ROWS))
        del seen[:]
        labels = self.handled_during(lambda: model.predict(MANY_ROWS), record, lambda: None,
                                     lambda _: seen)
        self.assertEqual(self.labels_b, labels)

    def test_handler_may_use_the_working_model(self):
        """A handler fits and predicts with the model whose fit or predict it
        interrupted; the model ends with the tree of the fit that completed last,
        and an interrupted predict labels every row with that tree."""
        model = KavroDecisionTree(0)
        seen = []

        def refit(signum, frame):
            seen.append(model.predict(PROBE))
            model.fit(ROWS, LABELS_C)

        def refit_and_raise(signum, frame):
            refit(signum, frame)
            raise Interrupted()

        def reset():
            model.fit(SMALL_X, SMALL_Y)
            del seen[:]

        def retrain_with_b():
            model.fit(ROWS, LABELS_B)
            del seen[:]

        # The outer fit completes last. A handler that ran only after the fit
        # had returned saw the new tree.
        self.handled_during(lambda: model.fit(ROWS, LABELS_B), refit,
                            reset, lambda _: seen == [self.small_labels])
        self.assertEqual([self.small_labels], seen)
        self.assertEqual(self.labels_b, model.predict(MANY_ROWS))

        # The nested fit completes last: its handler stops the outer one.
        reset()
        self.interrupt(lambda: model.fit(ROWS, LABELS_B), refit_and_raise, Interrupted,
                       inside=lambda: seen == [self.small_labels], reset=reset)
        self.assertEqual([self.small_labels], seen)
        self.assertEqual(self.labels_c, model.predict(MANY_ROWS))

        # A predict of the tree of B, retrained with C by the handler. A handler
        # that ran only after the predict had returned left its labels those of B.
        labels = self.handled_during(lambda: model.predict(MANY_ROWS), refit, retrain_with_b,
                                     lambda labels: seen and labels != self.labels_b)
        self.assertTrue(seen)
        self.assertEqual(self.labels_c, labels)
        self.assertEqual(self.labels_c, model.predict(MANY_ROWS))

    def test_handler_may_load_a_saved_model_into_the_working_one(self):
        """A handler that loads a saved model (with another depth limit) into
        the model whose fit or predict it interrupted: the call that completes
        last sets the tree and the depth limit together, so the model saves
        and loads again as itself."""
        saved = KavroDecisionTree(2)
        saved.fit(SMALL_X, SMALL_Y)
        state = saved.__reduce__()[2]
        model = KavroDecisionTree(0)
        seen = []

        def load(signum, frame):
            seen.append(True)
            model.__setstate__(state)

        def reset(x, y):
            model.fit(x, y)
            del seen[:]

        # The outer fit completes last. A handler that ran only after the fit
        # had returned left the loaded tree.
        self.handled_during(lambda: model.fit(ROWS, LABELS_B), load,
                            lambda: reset(SMALL_X, SMALL_Y),
                            lambda _: seen and model.predict(PROBE) == self.labels_b_probe)
        self.assertTrue(seen)
        self.assertEqual((0,), model.__reduce__()[1])
        again = pickle.loads(pickle.dumps(model, 2))
        self.assertEqual(self.labels_b, again.predict(MANY_ROWS))

        # A predict of the tree of B, replaced by the loaded one: every label
        # comes from the loaded tree.
        labels = self.handled_during(lambda: model.predict(MANY_ROWS), load,
                                     lambda: reset(ROWS, LABELS_B),
                                     lambda labels: seen and labels != self.labels_b)
        self.assertEqual(saved.predict(MANY_ROWS), labels)
        self.assertEqual((2,), model.__reduce__()[1])


class ReadInterruptTest(unittest.TestCase):
    """A signal whose handler raises while fit reads its rows stops the fit
    there, through every way of passing rows: the fit raises the handler's
    exception and the model keeps its tree. The training set is one pair, so
    that after the read (which goes on over every row, surplus ones included)
    the fit has nothing left to do: a read that never looked at the signals
    would let the fit complete and replace the tree, and the handler's
    exception would only come once fit had returned.

    Rows are read with the interpreter lock, looking at the signals every so
    many rows: the signal comes from the reading of the second row (a
    SignalOnRead, which runs no Python code), so only the read itself can run
    the handler, and it must. 2-D numpy arrays are copied without the lock,
    looking at the signals every few milliseconds: the signal comes from
    another thread while the copy is under way (CallWatch), and their rows
    share one row's memory, so that the copy of their many rows lasts long on
    any machine without the input taking room."""

    N_ROWS = 5000
    N_FEATURES = 4
    # Rows of a 2-D array: a copy that no signal stopped takes 256 MiB.
    N_ARRAY_ROWS = 1 << 24
    PROBE = [[float(i)] * 4 for i in range(0, 500, 50)]

    def setUp(self):
        self.previous_alarm = signal.signal(signal.SIGALRM, signal.SIG_DFL)

    def tearDown(self):
        signal.signal(signal.SIGALRM, self.previous_alarm)

    def row_paths(self):
        """(name, x): the same rows through each way of passing rows."""
        rng = random.Random(5)
        rows = [[float(rng.randint(0, 999)) for _ in range(self.N_FEATURES)]
                for _ in range(self.N_ROWS)]
        yield 'lists', rows
        yield 'tuples', [tuple(row) for row in rows]
        yield 'array rows of float32', [array.array('f', row) for row in rows]
        yield 'array rows of float64', [array.array('d', row) for row in rows]
        if numpy is not None:
            yield 'numpy float32 rows', list(numpy.array(rows, dtype=numpy.float32))

    def array_paths(self):
        """(name, x): 2-D numpy arrays of many rows that share one row's
        memory. A float32 array whose rows lie item by item is read in place
        by fit, with nothing to convert and so no read to stop: float32 comes
        here with its items apart, which is copied."""
        as_strided = numpy.lib.stride_tricks.as_strided
        for name, dtype, step in (('float64', numpy.float64, 1),
                                  ('float64, every other item', numpy.float64, 2),
                                  ('float32, every other item', numpy.float32, 2)):
            row = numpy.arange(step * self.N_FEATURES, dtype=dtype)
            yield name, as_strided(row, shape=(self.N_ARRAY_ROWS, self.N_FEATURES),
                                   strides=(0, step * row.itemsize))

    def raise_own(self, signum, frame):
        raise Interrupted()

    def test_a_signal_during_the_read_of_rows_stops_fit(self):
        from buffer_exporter import SignalOnRead
        signal.signal(signal.SIGALRM, self.raise_own)
        small_labels = trained(0, SMALL_X, SMALL_Y).predict(self.PROBE)
        for name, x in self.row_paths():
            model = trained(0, SMALL_X, SMALL_Y)
            model.fit(x, [9])
            self.assertEqual([9] * len(self.PROBE), model.predict(self.PROBE), name)

            x = list(x)
            x[1] = SignalOnRead(x[1], 0, signal.SIGALRM)
            model = trained(0, SMALL_X, SMALL_Y)
            with self.assertRaises(Interrupted):
                model.fit(x, [9])
            self.assertEqual(small_labels, model.predict(self.PROBE), name)

    @unittest.skipIf(numpy is None, 'numpy is not installed')
    def test_a_signal_during_the_copy_of_a_2d_array_stops_fit(self):
        signal.signal(signal.SIGALRM, self.raise_own)
        small_labels = trained(0, SMALL_X, SMALL_Y).predict(self.PROBE)
        with CallWatch(send_alarm) as watch:
            for name, x in self.array_paths():
                # A signal handled only after fit had returned leaves the new
                # tree: the fit is made again.
                while True:
                    model = trained(0, SMALL_X, SMALL_Y)
                    try:
                        watch.during(lambda: model.fit(x, [9]))
                    except Interrupted:
                        pass
                    if model.predict(self.PROBE) == small_labels:
                        break
                    self.assertEqual([9] * len(self.PROBE), model.predict(self.PROBE), name)


if __name__ == '__main__':
    unittest.main()
