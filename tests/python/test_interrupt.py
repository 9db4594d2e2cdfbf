# -*- coding: utf-8 -*-
"""Signals during fit and predict: a handler that raises stops the call with
its exception (KeyboardInterrupt for Ctrl-C), the model keeps its tree and the
worker pool goes on working; a handler that returns lets the call finish; a
handler may call fit and predict on the very model that is working.

The signals come from an interval timer (SIGALRM), or from a timer whose
handler sends the process a real SIGINT. Nothing here asserts a time: a timer
is set to a fraction of the measured duration of an uninterrupted call, and a
signal that came too late for the call is tried again earlier."""
import array
import os
import pickle
import random
import signal
import time
import unittest

from kavro_decision_tree import KavroDecisionTree
from suite_helpers import trained

try:
    import numpy
except ImportError:
    numpy = None

N_ROWS = 30000
N_FEATURES = 8


def make_rows(seed):
    rng = random.Random(seed)
    return [[float(rng.randint(0, 999)) for _ in range(N_FEATURES)] for _ in range(N_ROWS)]


def make_labels(rows, seed):
    """Labels over the same rows: every model trained here labels every row
    (a row only fails at a node where no training row went left)."""
    rng = random.Random(seed)
    return [rng.randint(0, 3) if rng.random() < 0.2 else int(row[0] + row[1]) % 4
            for row in rows]


ROWS = make_rows(1)
PROBE = ROWS[:100]
LABELS_B = make_labels(ROWS, 2)
LABELS_C = make_labels(ROWS, 3)
SMALL_X = [[100.0], [200.0], [300.0], [400.0]]
SMALL_Y = [5, 5, 6, 6]


class Interrupted(Exception):
    """Raised by the test handlers that stand for a user's own handler."""


class SignalTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # No model is kept here: the interpreter does not free objects that
        # remain at exit, and the sanitized run would report the tree.
        start = time.time()
        model_b = trained(0, ROWS, LABELS_B)
        cls.fit_seconds = time.time() - start
        start = time.time()
        cls.labels_b = model_b.predict(ROWS)
        cls.predict_seconds = time.time() - start
        cls.labels_c = trained(0, ROWS, LABELS_C).predict(ROWS)
        cls.small_labels = trained(0, SMALL_X, SMALL_Y).predict(PROBE)

    def setUp(self):
        self.previous_alarm = signal.signal(signal.SIGALRM, signal.SIG_DFL)
        self.previous_int = signal.signal(signal.SIGINT, signal.default_int_handler)

    def tearDown(self):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous_alarm)
        signal.signal(signal.SIGINT, self.previous_int)

    def interrupt(self, call, handler, seconds, expected, inside=None, reset=None):
        """Runs call() with `handler` on SIGALRM after `seconds`; the call must
        raise `expected`. A timer that fired only after the call had returned
        (no exception; or, on a loaded machine, the exception raised just after
        the call returned, which `inside()` tells from the model's state) is set
        again, earlier, once `reset()` has put the model back."""
        signal.signal(signal.SIGALRM, handler)
        for _ in range(8):
            signal.setitimer(signal.ITIMER_REAL, seconds)
            try:
                call()
            except expected:
                signal.setitimer(signal.ITIMER_REAL, 0)
                if inside is None or inside():
                    return
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if reset is not None:
                reset()
            seconds /= 4.0
        self.fail('%s never raised inside the call' % expected.__name__)

    def handled_during(self, call, handler, seconds, setup, landed):
        """Runs setup(), then call() with `handler` on SIGALRM after `seconds`,
        until landed(result) tells that the handler ran inside the call (a
        handler that ran only after the call had returned leaves another
        state); the delay halves at each try. Returns call()'s last result."""
        signal.signal(signal.SIGALRM, handler)
        for _ in range(8):
            setup()
            signal.setitimer(signal.ITIMER_REAL, seconds)
            try:
                result = call()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if landed(result):
                break
            seconds /= 2.0
        return result

    def test_exception_stops_the_call_and_keeps_the_tree(self):
        def send_sigint(signum, frame):
            os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C, handled by the default handler

        def raise_own(signum, frame):
            raise Interrupted()

        model = trained(0, SMALL_X, SMALL_Y)
        labels_b_probe = self.labels_b[:len(PROBE)]
        # Early fractions land in the conversion of the rows, later ones in growth.
        for fraction in (0.02, 0.3, 0.6):
            for handler, expected in ((send_sigint, KeyboardInterrupt), (raise_own, Interrupted)):
                # Either the fit was stopped (the old tree) or the signal came
                # after it returned (the new tree): never anything else.
                self.interrupt(lambda: model.fit(ROWS, LABELS_B), handler,
                               fraction * self.fit_seconds, expected,
                               inside=lambda: model.predict(PROBE) != labels_b_probe,
                               reset=lambda: model.fit(SMALL_X, SMALL_Y))
                self.assertEqual(self.small_labels, model.predict(PROBE))
        big = trained(0, ROWS, LABELS_C)
        for fraction in (0.1, 0.5):
            self.interrupt(lambda: big.predict(ROWS), send_sigint,
                           fraction * self.predict_seconds, KeyboardInterrupt)
        self.assertEqual(self.labels_c, big.predict(ROWS))
        # The pool works on: the same tree as before any interruption.
        model.fit(ROWS, LABELS_B)
        self.assertEqual(self.labels_b, model.predict(ROWS))

    def test_handler_that_empties_the_sequence_being_read(self):
        """A handler that empties the list being converted ends its reading
        there: the call sees the items read so far, as iterating the list
        would, and nothing beyond its new end is touched."""
        model = trained(0, SMALL_X, SMALL_Y)
        n = 200000
        expected = model.predict([[float(i)] for i in range(n)])
        long_row = [float(i) for i in range(n)]
        for make_x, first in ((lambda: [[float(i)] for i in range(n)], lambda x: x),
                              (lambda: [long_row[:]], lambda x: x[0])):
            x = make_x()
            target = first(x)
            signal.signal(signal.SIGALRM, lambda signum, frame: target.__delitem__(slice(None)))
            signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
            try:
                labels = model.predict(x)
            except ValueError:
                # The only row was emptied before its first value was read.
                self.assertEqual([[]], x)
                continue
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            self.assertEqual(expected[:len(labels)], labels)

    def test_handler_that_returns_lets_the_call_finish(self):
        calls = []
        signal.signal(signal.SIGALRM, lambda signum, frame: calls.append(signum))
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        model = KavroDecisionTree(0)
        model.fit(ROWS, LABELS_B)
        labels = model.predict(ROWS)
        signal.setitimer(signal.ITIMER_REAL, 0)
        self.assertTrue(calls)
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
        self.handled_during(lambda: model.fit(ROWS, LABELS_B), refit, 0.3 * self.fit_seconds,
                            reset, lambda _: seen == [self.small_labels])
        self.assertEqual([self.small_labels], seen)
        self.assertEqual(self.labels_b, model.predict(ROWS))

        # The nested fit completes last: its handler stops the outer one.
        reset()
        self.interrupt(lambda: model.fit(ROWS, LABELS_B), refit_and_raise,
                       0.3 * self.fit_seconds, Interrupted,
                       inside=lambda: seen == [self.small_labels], reset=reset)
        self.assertEqual([self.small_labels], seen)
        self.assertEqual(self.labels_c, model.predict(ROWS))

        # A predict of the tree of B, retrained with C by the handler. A handler
        # that ran only after the predict had returned left its labels those of B.
        labels = self.handled_during(lambda: model.predict(ROWS), refit,
                                     0.3 * self.predict_seconds, retrain_with_b,
                                     lambda labels: seen and labels != self.labels_b)
        self.assertTrue(seen)
        self.assertEqual(self.labels_c, labels)
        self.assertEqual(self.labels_c, model.predict(ROWS))

    def test_handler_may_load_a_saved_model_into_the_working_one(self):
        """A handler that loads a saved model (with another depth limit) into
        the model whose fit or predict it interrupted: the call that completes
        last sets the tree and the depth limit together, so the model saves
        and loads again as itself."""
        saved = KavroDecisionTree(2)
        saved.fit(SMALL_X, SMALL_Y)
        state = saved.__reduce__()[2]
        small_depth_2 = saved.predict(PROBE)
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
        self.handled_during(lambda: model.fit(ROWS, LABELS_B), load, 0.3 * self.fit_seconds,
                            lambda: reset(SMALL_X, SMALL_Y),
                            lambda _: seen and model.predict(PROBE) == self.labels_b[:len(PROBE)])
        self.assertTrue(seen)
        self.assertEqual((0,), model.__reduce__()[1])
        again = pickle.loads(pickle.dumps(model, 2))
        self.assertEqual(self.labels_b, again.predict(ROWS))

        # A predict of the tree of B, replaced by the loaded one: every label
        # comes from the loaded tree.
        labels = self.handled_during(lambda: model.predict(ROWS), load,
                                     0.3 * self.predict_seconds, lambda: reset(ROWS, LABELS_B),
                                     lambda labels: seen and labels != self.labels_b)
        self.assertEqual(small_depth_2, labels[:len(PROBE)])
        self.assertEqual(saved.predict(ROWS), labels)
        self.assertEqual((2,), model.__reduce__()[1])


class ReadInterruptTest(unittest.TestCase):
    """A signal whose handler raises while fit reads its rows stops the fit
    there, through every way of passing rows: the fit raises the handler's
    exception and the model keeps its tree. The training set is one pair, so
    that after the read (which goes on over every row, surplus ones included)
    the fit has nothing left to do: a read that never looked at the signals
    would let the fit complete and replace the tree, and the handler's
    exception would only come once fit had returned."""

    N_VALUES = 1200000

    def setUp(self):
        self.previous_alarm = signal.signal(signal.SIGALRM, signal.SIG_DFL)

    def tearDown(self):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous_alarm)

    def paths(self):
        """(name, x): the same rows through each reading path."""
        n_features = 4
        n_rows = self.N_VALUES // n_features
        rng = random.Random(5)
        rows = [[float(rng.randint(0, 999)) for _ in range(n_features)] for _ in range(n_rows)]
        yield 'lists', rows
        yield 'tuples', [tuple(row) for row in rows]
        yield 'array rows of float32', [array.array('f', row) for row in rows]
        yield 'array rows of float64', [array.array('d', row) for row in rows]
        if numpy is not None:
            yield 'numpy float32 rows', list(numpy.array(rows, dtype=numpy.float32))
            # A 2-D array is copied without the lock, much faster than rows
            # are read: more values, so that the copy outlasts the first
            # look at the signals (a few milliseconds in).
            matrix = numpy.random.RandomState(5).randint(
                0, 1000, size=(4 * n_rows, n_features)).astype(numpy.float64)
            # A float32 array whose rows lie item by item is read in place by
            # fit, with nothing to convert and so no read to stop: float32
            # comes here column-major, which is copied.
            yield 'numpy float64', matrix
            yield 'numpy float64, column-major', numpy.asfortranarray(matrix)
            yield 'numpy float32, column-major', numpy.asfortranarray(matrix.astype(numpy.float32))
            yield 'numpy float64, every other row', numpy.repeat(matrix, 2, axis=0)[::2]

    def test_a_signal_during_the_read_stops_fit(self):
        def raise_own(signum, frame):
            raise Interrupted()

        signal.signal(signal.SIGALRM, raise_own)
        for name, x in self.paths():
            model = trained(0, SMALL_X, SMALL_Y)
            start = time.time()
            model.fit(x, [9])
            read_seconds = time.time() - start
            self.assertEqual([9] * len(PROBE), model.predict(PROBE), name)

            # A handler that ran only after the fit had returned (the timer
            # was late) leaves the new tree: try again earlier. Every landing
            # in the read must stop the fit.
            stopped = False
            for fraction in (0.5, 0.35, 0.25, 0.18, 0.12, 0.08):
                model = trained(0, SMALL_X, SMALL_Y)
                try:
                    signal.setitimer(signal.ITIMER_REAL, fraction * read_seconds)
                    model.fit(x, [9])
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    time.sleep(fraction * read_seconds)  # a late timer fires here
                except Interrupted:
                    pass
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                if model.predict(PROBE) == self.small_labels():
                    stopped = True
                    break
            self.assertTrue(stopped, '%s: the read of %.3f s never stopped on a signal'
                            % (name, read_seconds))

    @staticmethod
    def small_labels():
        return trained(0, SMALL_X, SMALL_Y).predict(PROBE)


if __name__ == '__main__':
    unittest.main()
