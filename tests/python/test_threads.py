# -*- coding: utf-8 -*-
"""Python threads calling the module at once.

fit, predict and the copy of 2-D arrays run without the interpreter lock, so
other threads run meanwhile and calls on one model overlap. Every call must
give what it gives alone: a predict labels its rows with one whole tree (the
one held when it started, or a later one), a saved state is one whole tree
with its own depth limit, and the model ends with one of the trees that the
calls grew or loaded. Results are compared with the same calls made one after
the other. Ctrl-C still reaches a fit on the main thread, also when another
thread sends it.

Nothing here asserts a time: overlapping is shown by another thread that
finds a call under way when it runs, however long the call takes.
"""
import copy
import os
import pickle
import random
import signal
import sys
import threading
import unittest

from kavro_decision_tree import KavroDecisionTree
from suite_helpers import CallWatch, peel_off_set

try:
    import numpy as np
except ImportError:
    np = None

N_FEATURES = 4


def make_rows(seed, n_rows):
    rng = random.Random(seed)
    return [[float(rng.randint(0, 99)) for _ in range(N_FEATURES)] for _ in range(n_rows)]


def make_labels(rows, seed):
    """Labels that mostly follow the first two features, so that trees are deep."""
    rng = random.Random(seed)
    return [rng.randint(0, 3) if rng.random() < 0.2 else int(row[0] + row[1]) % 4
            for row in rows]


# Every set has the same rows (any tree grown here labels them all); the labels
# differ. 6000 rows of 4 features: growth and predict use the worker pool.
ROWS = make_rows(1, 6000)
PROBE = ROWS[:1000]
SETS = [(ROWS, make_labels(ROWS, seed)) for seed in (2, 3, 4)]
DEPTHS = (0, 3)


def fitted(x, y, max_depth=0):
    model = KavroDecisionTree(max_depth)
    model.fit(x, y)
    return model


def run_threads(targets):
    """Runs each callable on a thread of its own and re-raises the first error."""
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException:
            errors.append(sys.exc_info())

    threads = [threading.Thread(target=guarded, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        kind, error, traceback = errors[0]
        raise error.with_traceback(traceback) if hasattr(error, 'with_traceback') else error


class ConcurrentCallsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # Every tree that a call may grow or load, made one call at a time:
        # set k under depth limit d, as its state and as its labels of PROBE.
        cls.states = {}
        cls.labels = {}
        for k, (x, y) in enumerate(SETS):
            for depth in DEPTHS:
                model = fitted(x, y, depth)
                cls.states[k, depth] = model.__reduce__()[2]
                cls.labels[k, depth] = model.predict(PROBE)
        assert len(set(map(tuple, cls.labels.values()))) == len(cls.labels)

    @classmethod
    def tearDownClass(cls):
        # The interpreter does not free objects that remain at exit, and the
        # sanitized run would report the saved states as leaks.
        del cls.states, cls.labels

    def assert_known_state(self, reduced):
        cls_, (max_depth,), state = reduced
        self.assertIs(KavroDecisionTree, cls_)
        self.assertIn(state, [self.states[k, max_depth] for k in range(len(SETS))])

    def assert_known_labels(self, labels):
        self.assertIn(labels, list(self.labels.values()))

    def test_threads_hammering_one_model(self):
        """fit, predict, __reduce__, __setstate__ and copy on one model from
        four threads: each result is one of the trees, whole."""
        model = fitted(SETS[0][0], SETS[0][1])

        def worker(seed):
            rng = random.Random(seed)
            for _ in range(12):
                action = rng.randint(0, 4)
                k = rng.randint(0, len(SETS) - 1)
                if action == 0:
                    model.fit(*SETS[k])
                elif action == 1:
                    self.assert_known_labels(model.predict(PROBE))
                elif action == 2:
                    self.assert_known_state(model.__reduce__())
                elif action == 3:
                    model.__setstate__(self.states[k, rng.choice(DEPTHS)])
                else:
                    self.assert_known_labels(copy.copy(model).predict(PROBE))

        run_threads([lambda seed=seed: worker(seed) for seed in range(4)])
        # The model holds one of the trees, with its own depth limit, and saves
        # and loads as itself.
        reduced = model.__reduce__()
        self.assert_known_state(reduced)
        again = pickle.loads(pickle.dumps(model, 2))
        self.assertEqual(model.predict(PROBE), again.predict(PROBE))

    def test_a_fit_under_the_depth_limit_it_read(self):
        """Fits racing loads of states with other depth limits: whatever wins,
        the tree and the depth limit the model holds belong together."""
        for _ in range(3):
            model = KavroDecisionTree(0)
            run_threads([lambda: model.fit(*SETS[1]),
                         lambda: model.__setstate__(self.states[2, 3]),
                         lambda: model.fit(*SETS[0])])
            self.assert_known_state(model.__reduce__())
            (max_depth,), state = model.__reduce__()[1:]
            self.assertIn(state, [self.states[1, max_depth], self.states[0, max_depth],
                                  self.states[2, 3]])

    def test_many_models_give_what_they_give_alone(self):
        """Each thread trains and queries its own models: the same trees and
        labels as one call at a time."""
        def worker(k, depth):
            for _ in range(3):
                model = fitted(SETS[k][0], SETS[k][1], depth)
                self.assertEqual(self.labels[k, depth], model.predict(PROBE))
                self.assertEqual(self.states[k, depth], model.__reduce__()[2])
                self.assertEqual(self.labels[k, depth], copy.deepcopy(model).predict(PROBE))

        run_threads([lambda k=k, depth=depth: worker(k, depth)
                     for k in range(len(SETS)) for depth in DEPTHS])

    def test_errors_come_out_of_their_own_calls(self):
        """Learner and conversion errors raised on several threads at once
        reach each caller with their message; the model keeps its tree."""
        model = fitted(*SETS[0])
        expected = self.labels[0, 0]

        def failing(seed):
            rng = random.Random(seed)
            for _ in range(20):
                case = rng.randint(0, 2)
                if case == 0:
                    with self.assertRaises(ValueError) as raised:
                        model.fit([], [])
                    self.assertEqual('Invalid training data: no training pairs (x or y is empty)',
                                     str(raised.exception))
                elif case == 1:
                    rows = PROBE[:200] + [[]]
                    with self.assertRaises(ValueError) as raised:
                        model.predict(rows)
                    self.assertTrue(str(raised.exception).startswith('Row 200 has 0 values'))
                else:
                    with self.assertRaises(TypeError):
                        model.fit(ROWS[:100] + [None], SETS[0][1][:101])
                self.assertEqual(expected, model.predict(PROBE))

        run_threads([lambda seed=seed: failing(seed) for seed in range(3)])

    def test_other_threads_run_during_a_fit_and_a_predict(self):
        """Another Python thread runs while this one is inside a fit and inside
        a predict: woken just before the call, it finds the call under way
        when it gets the interpreter lock (see CallWatch: it can get the lock
        only where the call lets it go). A call that ended before the other
        thread was scheduled is made again."""
        big_rows = make_rows(5, 40000)
        big_labels = make_labels(big_rows, 6)
        model = KavroDecisionTree(0)
        with CallWatch() as watch:
            for call in (lambda: model.fit(big_rows, big_labels),
                         lambda: model.predict(big_rows)):
                while True:
                    watch.during(call)
                    if watch.acted:
                        break
        probe = big_rows[:1000]
        self.assertEqual(fitted(big_rows, big_labels).predict(probe), model.predict(probe))


@unittest.skipIf(np is None, 'numpy is not installed')
class ArraysWrittenWhileReadTest(unittest.TestCase):

    def test_writer_thread_on_the_arrays_being_read(self):
        """A C-ordered float32 array is read in place for the whole fit, other
        2-D arrays are copied without the lock: a thread that writes into them
        meanwhile (numbers, NaN, infinities, -0.0) may change the tree or the
        labels, never anything else (no crash, no read beyond the array, a
        tree of valid shape, the class's own errors only)."""
        rng = np.random.RandomState(7)
        for dtype in (np.float32, np.float64):
            x = rng.randint(0, 100, size=(20000, N_FEATURES)).astype(dtype)
            y = (x[:, 0] + x[:, 1]).astype(np.int64) % 4
            transposed = np.asfortranarray(x)  # strided reads
            model = fitted(x, y)
            specials = np.array([np.nan, np.inf, -np.inf, -0.0, 1e30, -1e-30], dtype=dtype)
            done = threading.Event()

            def writer():
                local = np.random.RandomState(8)
                while not done.is_set():
                    rows = local.randint(0, len(x), size=500)
                    x[rows] = local.randint(-50, 150, size=(500, N_FEATURES))
                    cells = (local.randint(0, len(x), size=500),
                             local.randint(0, N_FEATURES, size=500))
                    x[cells] = specials[local.randint(0, len(specials), size=500)]
                    x[local.randint(0, len(x), size=50)] = local.uniform(-1, 1, N_FEATURES)
                    transposed[rows] = np.nan
                    y[rows] = local.randint(0, 4, size=500)

            thread = threading.Thread(target=writer)
            thread.start()
            try:
                for _ in range(6):
                    for rows in (x, transposed):
                        try:
                            labels = model.predict(rows)
                            self.assertEqual(len(rows), len(labels))
                            self.assertTrue(set(labels) <= set(range(4)))
                        except ValueError as error:
                            self.assertIn('child node', str(error))
                        for max_depth in (0, 6):
                            other = KavroDecisionTree(max_depth)
                            other.fit(rows, y)
                            # A tree of valid shape: its state loads again.
                            copied = pickle.loads(pickle.dumps(other))
                            self.assertEqual(copied.__reduce__()[1], other.__reduce__()[1])
                            # A threshold read after its value changed may
                            # leave a side without samples: rows sent there
                            # meet the class's missing-child error.
                            try:
                                self.assertEqual(len(PROBE), len(other.predict(
                                    np.zeros((len(PROBE), N_FEATURES), dtype) + 200)))
                            except ValueError as error:
                                self.assertIn('child node', str(error))
            finally:
                done.set()
                thread.join()


class PoolStartTest(unittest.TestCase):
    """The pool starts with the first call that needs it: a predict of 512
    rows or more starts it as a fit does, a smaller one leaves the process
    with its one thread. A child interpreter, so that no earlier call of this
    process has started it."""

    # Everything in a function, so that no model outlives it: the interpreter
    # does not free what remains at exit, and the sanitized run would report it.
    CHILD = r'''
import os, time
from kavro_decision_tree import KavroDecisionTree

def threads():
    return len(os.listdir('/proc/self/task'))

def main():
    saved = KavroDecisionTree(0)
    saved.fit([[1.0], [2.0], [3.0]], [1, 2, 2])
    model = KavroDecisionTree(0)
    model.__setstate__(saved.__reduce__()[2])
    counts = [threads()]
    model.predict([[1.0]] * 511)
    counts.append(threads())
    model.predict([[1.0]] * 512)
    # The workers may start on their own threads' time: wait for them, however
    # long that takes (a pool that never starts leaves the suite to its timeout).
    while threads() == counts[0]:
        time.sleep(0.01)
    counts.append(threads())
    print(counts)

main()
'''

    def test_a_large_predict_starts_the_pool(self):
        import subprocess
        import sys
        env = dict(os.environ, KAVRO_NUM_THREADS='3')
        output = subprocess.check_output([sys.executable, '-c', self.CHILD], env=env)
        first, after_small, after_large = eval(output.decode('ascii').strip().splitlines()[-1])
        self.assertEqual(first, after_small)
        self.assertGreater(after_large, first)


class CtrlCFromAnotherThreadTest(unittest.TestCase):

    def setUp(self):
        self.previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def tearDown(self):
        signal.signal(signal.SIGINT, self.previous)

    def test_sigint_from_another_thread_stops_a_fit_on_the_main_thread(self):
        """Another thread sends SIGINT while a fit on the main thread grows its
        tree without the lock (CallWatch): the fit stops with KeyboardInterrupt
        and the model keeps its tree. A signal that came after the fit's last
        look at the signals is raised once the fit has returned, and the model
        then has the new tree: the fit is made again."""
        # A tree of one level per row: its growth, one node at a time, lasts
        # a good part of a second on a pool of any size.
        x, y = peel_off_set(5000)
        probe = x[::50]
        expected = fitted(x, y).predict(probe)
        previous_state = fitted(*peel_off_set(5000, label=8)).__reduce__()[2]
        model = KavroDecisionTree(0)
        model.__setstate__(previous_state)
        kept = model.predict(probe)
        self.assertNotEqual(expected, kept)
        with CallWatch(lambda: os.kill(os.getpid(), signal.SIGINT)) as watch:
            while True:
                try:
                    watch.during(lambda: model.fit(x, y))
                except KeyboardInterrupt:
                    if model.predict(probe) == kept:
                        break
                model.__setstate__(previous_state)
        self.assertTrue(watch.acted)
        self.assertEqual(kept, model.predict(probe))
        # The pool works on.
        big_rows = make_rows(9, 40000)
        big_labels = make_labels(big_rows, 10)
        model.fit(big_rows, big_labels)
        self.assertEqual(fitted(big_rows, big_labels).predict(big_rows[:1000]),
                         model.predict(big_rows[:1000]))


if __name__ == '__main__':
    unittest.main()
