#!/usr/bin/python3
"""What a Dask cluster costs a forest's fit on one machine: kavro_tree.dask's
fit_forest on a LocalCluster of W worker processes (T native threads each)
beside the forest's own fit in this process on W * T threads, the same
forest either way (checked), runs alternated, medians reported.

    PYTHONPATH=build/python3.11:python /usr/bin/python3 bench/dask_forest.py \
        [--rows 20000] [--features 20] [--trees 64] [--workers 2] [--threads 3] [--repeats 5]

On one machine a cluster buys nothing over the native pool's threads; the
ratio measures its cost (the data sent to each worker, the tasks, the trees'
saved state sent back). A tiny forest measures the fixed cost of a call.
"""

import argparse
import logging
import os
import pickle
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--trees", type=int, default=64)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    # The workers' native pools: sized from the environment they inherit.
    os.environ["KAVRO_NUM_THREADS"] = str(args.threads)
    import numpy as np
    from dask.distributed import Client, LocalCluster
    import kavro_tree.dask as kdask
    from kavro_tree import KavroForestClassifier

    rng = np.random.RandomState(0)
    X = rng.normal(size=(args.rows, args.features)).astype(np.float32)
    y = (X[:, 0] + X[:, 1] * X[:, 2] + 0.5 * rng.normal(size=args.rows) > 0).astype(np.int64)
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           worker_dashboard_address="127.0.0.1:0",
                           scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"},
                           silence_logs=logging.ERROR)
    client = Client(cluster)
    try:
        client.wait_for_workers(args.workers, timeout=60)
        for label, n_rows, n_trees in (("forest", args.rows, args.trees), ("tiny", 200, 2)):
            Xs, ys = X[:n_rows], y[:n_rows]

            def here():
                return KavroForestClassifier(n_estimators=n_trees, random_state=1,
                                             n_jobs=args.workers * args.threads).fit(Xs, ys)

            def there():
                return kdask.fit_forest(KavroForestClassifier(n_estimators=n_trees, random_state=1),
                                        Xs, ys, client=client, timeout=600)

            assert pickle.dumps(here()._forest) == pickle.dumps(there()._forest)
            times = {"here": [], "there": []}
            for _ in range(args.repeats):
                for name, fit in (("here", here), ("there", there)):
                    started = time.perf_counter()
                    fit()
                    times[name].append(time.perf_counter() - started)
            a, b = np.median(times["here"]), np.median(times["there"])
            print("%s: %d rows x %d features (%.1f MB), %d trees: here %.3fs on %d threads, "
                  "cluster %.3fs on %d workers x %d threads, ratio %.2f"
                  % (label, n_rows, args.features, Xs.nbytes / 1e6, n_trees, a,
                     args.workers * args.threads, b, args.workers, args.threads, b / a))
    finally:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main()
