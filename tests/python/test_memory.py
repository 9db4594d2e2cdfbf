"""The process does not grow over repeated calls of KavroDecisionTree, on success
and on failure.

The large fit's test checks that a fit gives its memory back: once the model
is deleted, the process is hardly larger than before the fit (in a child
process whose pool has a fixed number of threads).

Each of the other tests warms up first (the worker pool's threads, the allocators' arenas),
then compares the resident size before and after many more rounds of the same
work. The rounds are sized so that a leak of one small object per call (an
instance, a converted row, a parked reference) would exceed the bound.
"""

import copy
import gc
import itertools
try:
    import cPickle as pickle
except ImportError:  # Python 3: pickle is the C pickler
    import pickle
import unittest

import kavro_decision_tree

from process_memory import rss_kb
from suite_helpers import (Boom, Number, Seq, long_int, peel_off_set, sanitizer_loaded,
                           unicode_text, xrange)

K = kavro_decision_tree.KavroDecisionTree

# Growth allowed after warming up, in kB.
LIMIT_KB = 2048


def seq(items, fail_at=None):
    """A list-like sequence whose __len__ raises and whose iteration raises at
    position `fail_at` (never, when None)."""
    return Seq(items, len_error=Boom('len'), iter_error=Boom('iteration'), fail_at=fail_at)


def training_set(n, seed):
    """n rows of four features and labels 0..2, all new objects; the labels follow
    no simple rule of the features, so the tree grows many nodes."""
    x, y, state = [], [], seed
    for i in range(n):
        state = (state * 1103515245 + 12345) % 2 ** 31
        x.append([float(i % 17), float(state % 101) / 7, float(i) / 3, float(state % 13)])
        y.append(state % 3)
    return x, y


def large_training_set(n, f):
    """n rows of f features in [0, 1); labels 0..4 follow the first two
    features, one in ten scrambled, so that a tree without a depth limit has
    about a third as many nodes as rows, a few dozen levels deep. Rows are windows
    of one list at scrambled offsets (n must be coprime to 7919) and share its
    float objects, so building them is quick."""
    values = []
    seed = 12345
    for _ in xrange(n + f):
        seed = (seed * 6364136223846793005 + 1442695040888963407) % 18446744073709551616
        values.append((seed >> 40) / 16777216.0)
    x = [values[(i * 7919) % n:(i * 7919) % n + f] for i in xrange(n)]
    y = [int(row[0] * 5 + row[1] * 3) % 5 if i % 10 else (i * 2654435761 >> 13) % 5
         for i, row in enumerate(x)]
    return x, y


def expect(exception, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except exception:
        return
    raise AssertionError('%s not raised by %r%r' % (exception.__name__, call, args))


class MemoryTest(unittest.TestCase):
    def assert_no_growth(self, step, rounds, warmup=3):
        for _ in xrange(warmup):
            step()
        gc.collect()
        before = rss_kb()
        for _ in xrange(rounds):
            step()
        gc.collect()
        grown = rss_kb() - before
        self.assertLess(grown, LIMIT_KB, 'grew by %d kB over %d rounds' % (grown, rounds))

    def test_construct_train_predict_and_drop(self):
        seeds = itertools.count()

        def train():
            x, y = training_set(300, next(seeds))
            model = K(0)
            model.fit(x, y)
            self.assertEqual(len(model.predict(x)), 300)

        self.assert_no_growth(train, rounds=80)

        def construct():
            for depth in (5, 2 ** 64 - 1, 3.9, '7', True):
                K(depth)
            K(max_depth=5)

        self.assert_no_growth(construct, rounds=200000)

    def test_failing_constructor_calls(self):
        def fail():
            expect(OverflowError, K, -1)
            expect(OverflowError, K, long_int(-1))
            expect(OverflowError, K, 2 ** 64)
            expect(OverflowError, K, -1.5)
            expect(TypeError, K, None)
            expect(ValueError, K, 'seven')
            expect(Boom, K, Number(1, Boom('depth')))
            expect(TypeError, K)
            expect(TypeError, K, 1, 2)
            expect(TypeError, K, 1, max_depth=1)

        self.assert_no_growth(fail, rounds=30000)

    def test_failing_fits_and_predicts(self):
        x, y = training_set(8, 1)
        model = K(3)
        model.fit(x, y)
        untrained = K(3)

        def fail():
            rows = [list(r) for r in x]  # new rows each round
            expect(OverflowError, model.fit, rows, y[:-1] + [2 ** 31])
            expect(Boom, model.fit, rows, y[:-1] + [Number(1, Boom('label'))])
            expect(Boom, model.fit, rows[:-1] + [[1.0, Number(1.0, Boom('feature'))]], y)
            expect(TypeError, model.fit, rows[:-1] + [None], y)
            expect(Boom, model.fit, seq(rows, fail_at=5), y)
            expect(Boom, model.fit, rows, seq(y, fail_at=5))
            expect(ValueError, model.fit, rows, [])
            expect(ValueError, model.fit, rows[:4] + [[1.0]] + rows[5:], y)
            expect(TypeError, model.fit, rows, y, 1)
            expect(TypeError, model.fit, rows, x=rows)
            expect(ValueError, untrained.predict, rows)
            expect(ValueError, model.predict, rows[:-1] + [[]])
            expect(Boom, model.predict, seq(rows, fail_at=5))
            expect(Boom, model.predict, rows[:-1] + [[Number(1.0, Boom('feature'))]])
            expect(TypeError, model.predict, rows, 1)
            # __len__ raising is no failure: its error is dropped.
            model.predict(seq(rows))

        self.assert_no_growth(fail, rounds=3000)

    def test_saving_and_loading(self):
        x, y = training_set(40, 2)
        model = K(0)
        model.fit(x, y)
        state = model.__reduce__()[2]
        bad = [bytes(state)[:-1], bytes(state) + b'\x00', None, u'state', b'\x89KDT' + b'\x00' * 20]

        def save_and_load():
            copy.deepcopy(model)
            pickle.loads(pickle.dumps(model, 2))
            model.__setstate__(state)
            for value in bad:
                expect(TypeError if value is None or isinstance(value, unicode_text) else ValueError,
                       model.__setstate__, value)

        self.assert_no_growth(save_and_load, rounds=5000)

    def test_deep_tree(self):
        x, y = peel_off_set(300)

        def train_predict_and_drop():
            model = K(0)
            model.fit(x, y)
            for _ in range(10):
                # The smallest values walk the whole depth of the tree.
                self.assertEqual(model.predict(x), y)

        self.assert_no_growth(train_predict_and_drop, rounds=20, warmup=2)


    # Run in a child interpreter with a pool of this many threads: each of
    # the pool's threads keeps some memory in its allocator's arena after a
    # fit, so the memory a fit leaves grows with the pool, which by default
    # has a thread per processor; a fixed pool makes it the same everywhere.
    POOL_THREADS = 4

    # Everything in a function, so that nothing outlives it.
    CHILD = r"""
import gc
from kavro_decision_tree import KavroDecisionTree
from process_memory import rss_kb
from test_memory import large_training_set

def kept_after_fits(n, f):
    x, y = large_training_set(n, f)
    # A quarter of the rows at both depths, first: the pool's threads and the
    # allocators' arenas exist from now on, and have held arrays of a quarter
    # of the size. A fit that kept its arrays has kept these.
    for depth in (8, 0):
        warm = KavroDecisionTree(depth)
        warm.fit(x[:n // 4], y[:n // 4])
        del warm
    gc.collect()
    kept = []
    # Depth 8: the sorted entries dominate. No limit: a tree of some 70,000
    # nodes (4 MiB) is grown, most of it by the pool's threads.
    for depth in (8, 0):
        before = rss_kb()
        model = KavroDecisionTree(depth)
        model.fit(x, y)
        assert len(model.predict(x[:10])) == 10
        del model
        gc.collect()
        kept.append(rss_kb() - before)
    return kept

print(kept_after_fits(%d, %d))
"""

    @unittest.skipIf(sanitizer_loaded(), "the sanitizer's allocator keeps memory of its own")
    def test_large_fit_gives_its_memory_back(self):
        # Large enough that the converted input (16 MiB) dwarfs what any
        # allocator keeps for itself: working arrays of several times its size
        # come and go, and a tenth of it may stay.
        import os
        import subprocess
        import sys
        n, f = 200000, 20
        converted_kb = n * (f + 1) * 4 // 1024
        env = dict(os.environ, KAVRO_NUM_THREADS=str(self.POOL_THREADS))
        output = subprocess.check_output([sys.executable, '-c', self.CHILD % (n, f)], env=env)
        kept = eval(output.decode('ascii').strip().splitlines()[-1])
        for depth, kept_kb in zip((8, 0), kept):
            self.assertLessEqual(kept_kb, converted_kb // 10,
                                 'depth %d: kept %d kB of a %d kB input after del'
                                 % (depth, kept_kb, converted_kb))


if __name__ == '__main__':
    unittest.main()
