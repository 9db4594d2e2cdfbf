#!/usr/bin/python3
"""KavroForestClassifier beside scikit-learn's RandomForestClassifier at the
same parameters and n_jobs (with --regressor: KavroForestRegressor beside
RandomForestRegressor; with --extra the extremely randomised trees,
KavroExtraTreesClassifier / KavroExtraTreesRegressor beside ExtraTreesClassifier
/ ExtraTreesRegressor, no bootstrap as theirs): fit time, predict time for
one row and for many, pickle bytes and the held-out score.

    PYTHONPATH=BUILD/python3.11:python python3 bench/forest_speed.py
        [--shape 500000x20x2] [--trees 100] [--threads 2] [--predict-rows 1000000]
        [--regressor] [--extra]

The data are compare_sklearn.py's synthetic set (X C-ordered float32, y
int32). Both forests: max_features="sqrt", unlimited depth, bootstrap (none
with --extra), random_state=0, n_jobs=--threads. The regressors: max_features=1.0 (their
default), the squared error, on the real target y + X[:, 0] / 4 (float64),
scored by R² on the held-out rows. The two are timed alternately in one run
(the machine is noisy: read the ratios). Predictions use rows drawn from the
same generator beyond the training rows; one row is timed as the median of
50 calls.
"""
import argparse
import os
import pickle
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from compare_sklearn import synthetic  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shape", default="500000x20x2")
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--predict-rows", type=int, default=1000000)
    parser.add_argument("--only", choices=("kavro", "sklearn"), help="time one side alone")
    parser.add_argument("--regressor", action="store_true", help="the regression forests")
    parser.add_argument("--extra", action="store_true", help="extremely randomised trees")
    args = parser.parse_args()
    n, f, c = (int(v) for v in args.shape.split("x"))

    import numpy as np
    from sklearn.ensemble import (ExtraTreesClassifier, ExtraTreesRegressor, RandomForestClassifier,
                                  RandomForestRegressor)
    from sklearn.metrics import r2_score
    from kavro_tree import (KavroExtraTreesClassifier, KavroExtraTreesRegressor,
                            KavroForestClassifier, KavroForestRegressor)

    x_all, y_all = synthetic(n + args.predict_rows, f, c)
    if args.regressor:
        y_all = y_all.astype(np.float64) + x_all[:, 0].astype(np.float64) / 4.0
        ours, theirs, max_features = KavroForestRegressor, RandomForestRegressor, 1.0
        if args.extra:
            ours, theirs = KavroExtraTreesRegressor, ExtraTreesRegressor
    else:
        ours, theirs, max_features = KavroForestClassifier, RandomForestClassifier, "sqrt"
        if args.extra:
            ours, theirs = KavroExtraTreesClassifier, ExtraTreesClassifier
    X, y = x_all[:n], y_all[:n]
    queries = np.ascontiguousarray(x_all[n:])
    one = queries[:1]
    common = dict(n_estimators=args.trees, max_features=max_features, random_state=0, n_jobs=args.threads)
    results = {}
    for name, make in (("kavro", lambda: ours(**common)), ("sklearn", lambda: theirs(**common))):
        if args.only not in (None, name):
            continue
        model = make()
        started = time.perf_counter()
        model.fit(X, y)
        fit = time.perf_counter() - started
        started = time.perf_counter()
        predicted = model.predict(queries)
        many = time.perf_counter() - started
        singles = []
        for _ in range(50):
            started = time.perf_counter()
            model.predict(one)
            singles.append(time.perf_counter() - started)
        pickled = pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL)
        size = len(pickled)
        started = time.perf_counter()
        pickle.loads(pickled)
        load = time.perf_counter() - started
        del pickled
        if args.regressor:
            score_name, score = "R2", float(r2_score(y_all[n:], predicted))
        else:
            score_name, score = "accuracy", float(np.mean(predicted == y_all[n:]))
        results[name] = (fit, statistics.median(singles), many, size, score)
        print("%-8s fit %8.2f s   predict 1 row %8.3f ms   predict %d rows %7.2f s   pickle %7.1f MB"
              "   (load %.2f s)   held-out %s %.4f"
              % (name, fit, 1e3 * results[name][1], len(queries), many, size / 1e6, load, score_name,
                 score))
        sys.stdout.flush()
        del model
    if len(results) < 2:
        return
    k, s = results["kavro"], results["sklearn"]
    print("kavro / sklearn: fit %.2f  predict 1 row %.2f  predict %d rows %.2f  pickle bytes %.2f"
          % (k[0] / s[0], k[1] / s[1], len(queries), k[2] / s[2], k[3] / s[3]))


if __name__ == "__main__":
    main()
