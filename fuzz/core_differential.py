# -*- coding: utf-8 -*-
"""Random small sets and growth options, grown by the package's native module
(kavro_tree._core) and by the reference grower (tests/oracle/reference_tree.py),
compared column for column as tests/kavro_tree/test_core_differential.py
compares them, for as many cases as asked: the suite's fixed cases, at length.

On the first difference it shrinks the case (rows, then features, then options
back to their defaults, as long as a difference remains) and prints it as
Python to paste into a test, then exits with 1.

    PYTHONPATH=<build>/python<version>:python:tests/python \\
        python3 fuzz/core_differential.py --cases 200000 --seed 7

Python 2.7 and 3; needs the native module built for the interpreter."""
import argparse
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'kavro_tree'))

import test_core_differential as suite  # noqa: E402


def outcome(case):
    """The difference, or None; a call that raises is a difference too."""
    try:
        return suite.difference(case)
    except Exception as error:  # pylint: disable=broad-except
        return 'raised %s: %s' % (type(error).__name__, error)


def with_rows(case, keep):
    weights = None if case.weights is None else [case.weights[i] for i in keep]
    return suite.CoreCase([case.rows[i] for i in keep], [case.y[i] for i in keep],
                          case.n_labels, dict(case.options), weights)


def with_features(case, keep):
    return suite.CoreCase([[row[f] for f in keep] for row in case.rows], list(case.y),
                          case.n_labels, dict(case.options), case.weights)


def shrink(case):
    """A smaller case that still differs: rows, features and options dropped
    one at a time while the difference stays."""
    changed = True
    while changed:
        changed = False
        for i in range(len(case.rows) - 1, -1, -1):
            if len(case.rows) > 1:
                smaller = with_rows(case, [k for k in range(len(case.rows)) if k != i])
                if outcome(smaller) is not None:
                    case, changed = smaller, True
        for f in range(len(case.rows[0]) - 1, -1, -1):
            if len(case.rows[0]) > 1:
                smaller = with_features(case, [k for k in range(len(case.rows[0])) if k != f])
                if outcome(smaller) is not None:
                    case, changed = smaller, True
        for key in sorted(case.options):
            options = dict(case.options)
            del options[key]
            smaller = suite.CoreCase(case.rows, case.y, case.n_labels, options, case.weights)
            if outcome(smaller) is not None:
                case, changed = smaller, True
        if case.weights is not None:
            smaller = suite.CoreCase(case.rows, case.y, case.n_labels, case.options, None)
            if outcome(smaller) is not None:
                case, changed = smaller, True
    return case


def literal(value):
    """A number as Python that reads back as the same float (NaN and the
    infinities by the suite's names)."""
    if isinstance(value, float):
        if math.isnan(value):
            return '-NAN' if math.copysign(1.0, value) < 0 else 'NAN'
        if math.isinf(value):
            return 'INF' if value > 0 else '-INF'
    return repr(value)


def as_python(case):
    def listing(values):
        return '[%s]' % ', '.join(literal(v) for v in values)
    rows = '[%s]' % ', '.join(listing(row) for row in case.rows)
    weights = 'None' if case.weights is None else listing(case.weights)
    return ('rows = %s\ny = %r\nn_labels = %d\nsample_weight = %s\noptions = %r'
            % (rows, case.y, case.n_labels, weights, case.options))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--cases', type=int, default=10000)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--max-rows', type=int, default=40)
    parser.add_argument('--class-rules', action='store_true',
                        help="only the class's rules (each depth limit)")
    args = parser.parse_args()
    if suite._core is None:
        sys.exit(suite.NO_CORE)
    rng = random.Random(args.seed)
    for number in range(args.cases):
        rows, y, n_labels = suite.sample_set(rng, n_rows=rng.randint(1, args.max_rows))
        options, weight_kind = suite.random_options(rng, len(rows[0]))
        if args.class_rules or rng.random() < 0.1:
            options = {'class_rules': True, 'max_depth': options['max_depth']}
            weight_kind = None
        weights = (None if weight_kind is None
                   else suite.sample_weights(rng, len(rows), weight_kind))
        case = suite.CoreCase(rows, y, n_labels, options, weights)
        if outcome(case) is not None:
            small = shrink(case)
            print('case %d of seed %d differs; shrunk:\n%s\n%s' % (
                number, args.seed, as_python(small), outcome(small)))
            sys.exit(1)
        if (number + 1) % 1000 == 0:
            print('%d cases agree' % (number + 1))
            sys.stdout.flush()
    print('all %d cases agree' % args.cases)


if __name__ == '__main__':
    main()
