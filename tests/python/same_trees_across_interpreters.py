"""The same trees under Python 2.7 and Python 3.

Runs one worker under each interpreter ($PYTHON2 and $PYTHON3). Each worker trains
KavroDecisionTree on the bundled datasets (examples/data) and on synthetic sets
full of ties, NaN, +-0.0 and infinities, at several depth limits, and prints every
prediction (or the learner's error for that row) as JSON. The two outputs must be
equal, case by case and row by row. Each worker also pickles every model at
protocol 2; the other interpreter loads those pickles and must predict the same.

    PYTHON2=... PYTHON3=... KAVRO_PYTHONPATH_PYTHON2=build/python2.7 \
        KAVRO_PYTHONPATH_PYTHON3=build/python3.11 python3 tests/python/same_trees_across_interpreters.py

(each interpreter's module folder: one PYTHONPATH cannot serve both).

The data is made by integer arithmetic and parsed from text with float(), which
give the same values in both interpreters; nothing depends on `random`, whose
sequences differ between them.
"""
from __future__ import print_function

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = os.path.join(HERE, '..', '..', 'examples', 'data')
DEPTHS = (0, 1, 2, 3, 5, 8)
NAN = float('nan')
INF = float('inf')


def load_csv(path):
    """(rows, labels) of a CSV whose last column is the label; a line that does
    not parse as numbers is the header."""
    rows, labels = [], []
    with open(path) as lines:
        for line in lines:
            fields = line.strip().split(',')
            try:
                values = [float(field) for field in fields]
            except ValueError:
                continue
            rows.append(values[:-1])
            labels.append(int(values[-1]))
    return rows, labels


class Lcg(object):
    """A fixed pseudo-random sequence of integers."""

    def __init__(self, seed):
        self.state = seed

    def below(self, n):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % 2 ** 64
        return (self.state >> 33) % n


def synthetic_set(seed, n_rows, n_features, values, n_labels):
    """Rows whose features are drawn from `values` (few of them: many ties),
    labels from a few int32 values."""
    lcg = Lcg(seed)
    label_values = [0, 1, -1, 7, 2 ** 31 - 1, -2 ** 31][:n_labels]
    rows = [[values[lcg.below(len(values))] for _ in range(n_features)]
            for _ in range(n_rows)]
    labels = [label_values[lcg.below(len(label_values))] for _ in range(n_rows)]
    return rows, labels


def datasets():
    """(name, training rows, labels, rows to predict) of every case."""
    found = []
    for name in ('digits', 'wine_data'):
        rows, labels = load_csv(os.path.join(DATA_DIR, name + '.csv'))
        # Three quarters to train (every fourth row held out), all rows predicted.
        train = [i for i in range(len(rows)) if i % 4 != 3]
        found.append((name, [rows[i] for i in train], [labels[i] for i in train], rows))
    awkward = [0.0, -0.0, 1.0, -1.0, 0.5, NAN, INF, -INF, 1e-45, 3.4028234663852886e38,
               1.0000001, 1.00000001]
    probe = [[a, b, c] for a in awkward for b in (0.0, -0.0, NAN, 2.0) for c in (1.0, NAN)]
    for seed in range(1, 7):
        rows, labels = synthetic_set(seed, 300, 3, [0.0, 1.0, 2.0], 3)
        found.append(('ties %d' % seed, rows, labels, rows + probe))
        rows, labels = synthetic_set(100 + seed, 200, 3, awkward, 4)
        found.append(('nan, signed zeros, infinities %d' % seed, rows, labels, rows + probe))
        rows, labels = synthetic_set(200 + seed, 150, 2, [0.0, -0.0, 1.0, NAN], 6)
        found.append(('zeros and nan, many labels %d' % seed, rows, labels, rows + probe))
    return found


def predictions(model, rows):
    """The labels of `rows`, or for a row that cannot be labelled, its error."""
    try:
        return model.predict(rows)
    except ValueError:
        found = []
        for row in rows:
            try:
                found.extend(model.predict([row]))
            except ValueError as error:
                found.append(str(error))
        return found


def worker():
    """Trains every case; prints its predictions and its model pickled at protocol 2."""
    import binascii
    import pickle

    import kavro_decision_tree
    results, pickles = {}, {}
    for name, x, y, queries in datasets():
        for depth in DEPTHS:
            case = '%s, max_depth %d' % (name, depth)
            model = kavro_decision_tree.KavroDecisionTree(depth)
            model.fit(x, y)
            results[case] = predictions(model, queries)
            pickles[case] = binascii.hexlify(pickle.dumps(model, 2)).decode('ascii')
    json.dump({'predictions': results, 'pickles': pickles}, sys.stdout, sort_keys=True)


def loader():
    """Loads the pickles that the other interpreter made (read from stdin) and
    prints the loaded models' predictions."""
    import binascii
    import pickle

    pickles = json.loads(sys.stdin.read())
    queries = dict(('%s, max_depth %d' % (name, depth), rows)
                   for name, _, _, rows in datasets() for depth in DEPTHS)
    results = {}
    for case, data in pickles.items():
        model = pickle.loads(binascii.unhexlify(data.encode('ascii')))
        results[case] = predictions(model, queries[case])
    json.dump(results, sys.stdout, sort_keys=True)


def run_worker(python, major, mode='--worker', stdin=None):
    env = dict(os.environ)
    env.pop('PYTHONHOME', None)
    # Each interpreter has its own module folder, and under the sanitizers its
    # own leak suppressions.
    for name in ('PYTHONPATH', 'ASAN_OPTIONS', 'LSAN_OPTIONS'):
        options = os.environ.get('KAVRO_%s_PYTHON%d' % (name, major))
        if options:
            env[name] = options
    process = subprocess.Popen([python, os.path.abspath(__file__), mode], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = process.communicate(json.dumps(stdin).encode('utf-8') if stdin else b'')
    assert process.returncode == 0, '%s failed (%d):\n%s' % (
        python, process.returncode, err.decode('utf-8', 'replace'))
    return json.loads(out.decode('utf-8'))


def differences(one, other):
    """One line for every case whose predictions differ."""
    differing = []
    for case in sorted(one):
        a, b = one[case], other[case]
        if a != b:
            rows = [i for i, (u, v) in enumerate(zip(a, b)) if u != v]
            differing.append('%s: %d of %d rows differ, first row %s: %r against %r'
                             % (case, len(rows) + abs(len(a) - len(b)), len(a),
                                rows[0] if rows else len(rows), a[rows[0]] if rows else None,
                                b[rows[0]] if rows else None))
    return differing


class SameTreesTest(unittest.TestCase):
    def setUp(self):
        self.interpreters = [os.environ.get('PYTHON2'), os.environ.get('PYTHON3')]
        if not all(self.interpreters):
            self.skipTest('needs both PYTHON2 and PYTHON3')

    def test_every_prediction_is_the_same(self):
        python2, python3 = [run_worker(python, major)
                            for major, python in zip((2, 3), self.interpreters)]
        python2_results, python3_results = python2['predictions'], python3['predictions']
        self.assertEqual(sorted(python2_results), sorted(python3_results))
        self.assertEqual([], differences(python2_results, python3_results),
                         'under 2 against under 3')
        # The cases must mean something: real trees, labelled rows and refused rows.
        labels = [v for r in python3_results.values() for v in r if not isinstance(v, str)]
        errors = [v for r in python3_results.values() for v in r if isinstance(v, str)]
        self.assertGreater(len(set(labels)), 10)
        self.assertGreater(len(labels), 10 * len(errors))
        self.assertTrue(errors)

        # A protocol-2 pickle made under either interpreter loads under the other
        # into a model that predicts exactly as the one that was saved.
        loaded_in_3 = run_worker(self.interpreters[1], 3, '--load', python2['pickles'])
        loaded_in_2 = run_worker(self.interpreters[0], 2, '--load', python3['pickles'])
        self.assertEqual([], differences(python2_results, loaded_in_3),
                         'made under 2 against loaded under 3')
        self.assertEqual([], differences(python3_results, loaded_in_2),
                         'made under 3 against loaded under 2')


if __name__ == '__main__':
    if sys.argv[1:] == ['--worker']:
        worker()
    elif sys.argv[1:] == ['--load']:
        loader()
    else:
        unittest.main()
