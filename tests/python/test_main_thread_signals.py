"""Ctrl-C reaches a fit on the main thread while the fit runs without the
interpreter lock: the module must know which thread runs the signal handlers.

No timer: another thread sends SIGINT, and it can only run once the fit has let
the lock go, because the main thread never hands the lock over by itself here
(its switch interval is made longer than the test). The fit is then in growth,
which must look at the signals and stop; a module that took the main thread for
another would grow the whole tree and raise only after it. The sender's wake-up
is left to the system's scheduler, so a fit that ended before the signal came
is tried again: only a module that never looks fails every try.
"""
import os
import signal
import sys
import threading
import unittest

from kavro_decision_tree import KavroDecisionTree


def rows_and_labels(n_rows, n_features, seed):
    """Rows of integers as floats and labels that need a deep tree."""
    state, rows = seed, []
    for _ in range(n_rows):
        row = []
        for _ in range(n_features):
            state = (state * 6364136223846793005 + 1442695040888963407) % 2 ** 64
            row.append(float((state >> 33) % 1000))
        rows.append(row)
    return rows, [int(row[0] + 3 * row[1]) % 10 for row in rows]


class SwitchInterval(object):
    """While it lives, the running thread keeps the lock until it lets it go."""

    def __enter__(self):
        if hasattr(sys, 'getswitchinterval'):
            self.previous = sys.getswitchinterval()
            sys.setswitchinterval(1e6)
        else:  # Python 2 counts bytecodes
            self.previous = sys.getcheckinterval()
            sys.setcheckinterval(2 ** 30)

    def __exit__(self, *exc_info):
        if hasattr(sys, 'setswitchinterval'):
            sys.setswitchinterval(self.previous)
        else:
            sys.setcheckinterval(self.previous)


class MainThreadSignalTest(unittest.TestCase):
    def setUp(self):
        self.previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def tearDown(self):
        signal.signal(signal.SIGINT, self.previous)

    def test_sigint_sent_once_the_lock_is_out_stops_the_fit(self):
        x, y = rows_and_labels(40000, 9, 1)
        probe = x[:500]
        saved = KavroDecisionTree(0)
        saved.fit(x, y[::-1])
        state, kept = saved.__reduce__()[2], saved.predict(probe)
        grown = KavroDecisionTree(0)
        grown.fit(x, y)
        self.assertNotEqual(kept, grown.predict(probe))
        outcomes = []
        for _ in range(5):
            model = KavroDecisionTree(0)
            model.__setstate__(state)
            gate = threading.Lock()
            gate.acquire()

            def send():
                with gate:  # then waits for the lock, which the fit lets go
                    os.kill(os.getpid(), signal.SIGINT)

            sender = threading.Thread(target=send)
            with SwitchInterval():
                sender.start()
                try:
                    try:
                        gate.release()
                        model.fit(x, y)
                    finally:
                        sender.join()
                except KeyboardInterrupt:
                    pass
                else:
                    self.fail('no KeyboardInterrupt')
            # Stopped in growth, the model keeps its tree; raised after the
            # fit, it has the new one.
            outcomes.append(model.predict(probe) == kept)
            if outcomes[-1]:
                break
        self.assertEqual(True, outcomes[-1], 'the fit never stopped: %r' % outcomes)


if __name__ == '__main__':
    unittest.main()
