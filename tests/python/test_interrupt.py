# -*- coding: utf-8 -*-
"""Signals during fit and predict: a handler that raises stops the call with
its exception (KeyboardInterrupt for Ctrl-C), the model keeps its tree and the
worker pool goes on working; a handler that returns lets the call finish; a
handler may call fit and predict on the very model that is working.

The signals come from an interval timer (SIGALRM), or from a timer whose
handler sends the process a real SIGINT. Nothing here asserts a time: a timer
is set to a fraction of the measured duration of an uninterrupted call, and a
signal that came too late for the call is tried again earlier."""
import os
import random
import signal
import time
import unittest

from kavro_decision_tree import KavroDecisionTree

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


def trained(x, y):
    model = KavroDecisionTree(0)
    model.fit(x, y)
    return model


class Interrupted(Exception):
    """Raised by the test handlers that stand for a user's own handler."""


class SignalTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # No model is kept here: the interpreter does not free objects that
        # remain at exit, and the sanitized run would report the tree.
        start = time.time()
        model_b = trained(ROWS, LABELS_B)
        cls.fit_seconds = time.time() - start
        start = time.time()
        cls.labels_b = model_b.predict(ROWS)
        cls.predict_seconds = time.time() - start
        cls.labels_c = trained(ROWS, LABELS_C).predict(ROWS)
        cls.small_labels = trained(SMALL_X, SMALL_Y).predict(PROBE)

    def setUp(self):
        self.previous_alarm = signal.signal(signal.SIGALRM, signal.SIG_DFL)
        self.previous_int = signal.signal(signal.SIGINT, signal.default_int_handler)

    def tearDown(self):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous_alarm)
        signal.signal(signal.SIGINT, self.previous_int)

    def interrupt(self, call, handler, seconds, expected, completed=None, undo=None):
        """Runs call() with `handler` on SIGALRM after `seconds`; the call must
        raise `expected`. A timer that fired only after the call had returned is
        set again, earlier, once undo() has undone what the call did. The
        interpreter runs a handler as soon as it can, so a signal that comes
        after the call's last check point still raises, out of the caller's
        code, once the call has returned: completed() tells those apart."""
        signal.signal(signal.SIGALRM, handler)
        for _ in range(5):
            signal.setitimer(signal.ITIMER_REAL, seconds)
            try:
                call()
            except expected:
                if completed is None or not completed():
                    return
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if undo is not None:
                undo()
            seconds /= 4.0
        self.fail('%s never raised' % expected.__name__)

    def test_exception_stops_the_call_and_keeps_the_tree(self):
        def send_sigint(signum, frame):
            os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C, handled by the default handler

        def raise_own(signum, frame):
            raise Interrupted()

        model = trained(SMALL_X, SMALL_Y)
        # Early fractions land in the conversion of the rows, later ones in growth.
        for fraction in (0.02, 0.3, 0.6):
            for handler, expected in ((send_sigint, KeyboardInterrupt), (raise_own, Interrupted)):
                self.interrupt(lambda: model.fit(ROWS, LABELS_B), handler,
                               fraction * self.fit_seconds, expected,
                               completed=lambda: model.predict(PROBE) == self.labels_b[:len(PROBE)],
                               undo=lambda: model.fit(SMALL_X, SMALL_Y))
                self.assertEqual(self.small_labels, model.predict(PROBE))
        big = trained(ROWS, LABELS_C)
        for fraction in (0.1, 0.5):
            self.interrupt(lambda: big.predict(ROWS), send_sigint,
                           fraction * self.predict_seconds, KeyboardInterrupt)
        self.assertEqual(self.labels_c, big.predict(ROWS))
        # The pool works on: the same tree as before any interruption.
        model.fit(ROWS, LABELS_B)
        self.assertEqual(self.labels_b, model.predict(ROWS))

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

        # The outer fit completes last.
        for _ in range(5):
            model.fit(SMALL_X, SMALL_Y)
            del seen[:]
            signal.signal(signal.SIGALRM, refit)
            signal.setitimer(signal.ITIMER_REAL, 0.3 * self.fit_seconds)
            model.fit(ROWS, LABELS_B)
            signal.setitimer(signal.ITIMER_REAL, 0)
            if seen:
                break
        self.assertEqual([self.small_labels], seen)
        self.assertEqual(self.labels_b, model.predict(ROWS))

        # The nested fit completes last: its handler stops the outer one.
        model.fit(SMALL_X, SMALL_Y)
        del seen[:]
        self.interrupt(lambda: model.fit(ROWS, LABELS_B), refit_and_raise,
                       0.3 * self.fit_seconds, Interrupted)
        self.assertEqual([self.small_labels], seen)
        self.assertEqual(self.labels_c, model.predict(ROWS))

        # A predict of the tree of B, retrained with C by the handler.
        for _ in range(5):
            model.fit(ROWS, LABELS_B)
            del seen[:]
            signal.signal(signal.SIGALRM, refit)
            signal.setitimer(signal.ITIMER_REAL, 0.3 * self.predict_seconds)
            labels = model.predict(ROWS)
            signal.setitimer(signal.ITIMER_REAL, 0)
            if seen:
                break
        self.assertTrue(seen)
        self.assertEqual(self.labels_c, labels)
        self.assertEqual(self.labels_c, model.predict(ROWS))


if __name__ == '__main__':
    unittest.main()
