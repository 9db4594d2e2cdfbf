#!/usr/bin/python3
"""Fit time against the number of threads, ours beside XGBoost's "hist" and
scikit-learn's DecisionTreeClassifier: measures into a CSV, and draws the
CSV as a picture.

    python3 bench/threads_plot.py measure --build-dir BUILD --csv FILE
        [--threads 1,2,4,8,all] [--repeats 5] [--n 500000] [--depth 8]
    python3 bench/threads_plot.py plot --csv FILE --out PICTURE.png

"measure" runs bench/scaling.py (ours and "hist", a fresh process per fit,
medians of the repetitions; see its docstring for the data and the set-up),
then fits scikit-learn's tree on the same data (max_depth one less than
ours, as its depth counts edges; min_samples_split=3, as the class has it),
each fit in a fresh process, once per thread count and repetition: a
scikit-learn tree grows on one thread whatever is asked, so its line is its
single-thread time measured beside the others, not a scaling. The CSV holds
one line per library and thread count: the median fit time, the fastest and
slowest of the repetitions, how many there were, and, on every line, the
date, the machine and the load average at the start, so that a figure never
travels without them.

"plot" reads such a CSV and nothing else (no benchmark runs): the docs build
draws its benchmark page's picture this way from the committed CSV.
"""
import argparse
import csv
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

COLUMNS = ["library", "threads", "fit_s_median", "fit_s_min", "fit_s_max", "repeats",
           "n", "features", "classes", "depth", "date", "machine", "load_average"]

LABELS = {
    "ours": "kavro_decision_tree",
    "hist": "XGBoost hist (one round)",
    "sklearn": "scikit-learn (one thread)",
}


def sklearn_child(args):
    """One process: one timed scikit-learn fit; prints its seconds."""
    import numpy as np
    from sklearn.tree import DecisionTreeClassifier
    x = np.load(os.path.join(args.data, "x.npy"))[:args.n]
    y = np.load(os.path.join(args.data, "y.npy"))[:args.n]
    model = DecisionTreeClassifier(max_depth=args.depth - 1, min_samples_split=3)
    start = time.perf_counter()
    model.fit(x, y)
    print(json.dumps({"fit_s": time.perf_counter() - start}))


def machine():
    processors = len(os.sched_getaffinity(0))
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%d processors, %s" % (processors, model)


def measure(args):
    sys.path.insert(0, HERE)
    import numpy as np
    from compare_sklearn import synthetic
    from scaling import thread_counts

    load = "%.2f" % os.getloadavg()[0]
    today = datetime.date.today().isoformat()
    where = machine()
    with tempfile.TemporaryDirectory(prefix="kavro-threads-plot-") as folder:
        records_file = os.path.join(folder, "scaling.json")
        subprocess.check_call([sys.executable, os.path.join(HERE, "scaling.py"),
                               "--build-dir", args.build_dir, "--libraries", "ours,hist",
                               "--threads", args.threads, "--repeats", str(args.repeats),
                               "--n", str(args.n), "--depth", str(args.depth),
                               "--predict-rows", str(args.n), "--json", records_file])
        with open(records_file) as source:
            records = json.load(source)
        counts = sorted(set(r["threads"] for r in records))
        data = os.path.join(folder, "data")
        os.mkdir(data)
        x, y = synthetic(args.n, 20, 2)
        np.save(os.path.join(data, "x.npy"), np.ascontiguousarray(x))
        np.save(os.path.join(data, "y.npy"), y.astype(np.int64))
        for rep in range(args.repeats):
            for t in counts:
                out = subprocess.check_output(
                    [sys.executable, os.path.abspath(__file__), "sklearn-child", "--data", data,
                     "--n", str(args.n), "--depth", str(args.depth)],
                    env=dict(os.environ, OMP_NUM_THREADS=str(t)))
                seconds = json.loads(out.decode().strip().splitlines()[-1])["fit_s"]
                print("  rep %d, %d threads, sklearn: fit %.3f s" % (rep, t, seconds), flush=True)
                records.append({"library": "sklearn", "threads": t, "fit_s": seconds,
                                "repetition": rep})
    with open(args.csv, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(COLUMNS)
        for library in ("ours", "hist", "sklearn"):
            for t in counts:
                times = [r["fit_s"] for r in records
                         if r["library"] == library and r["threads"] == t]
                writer.writerow([library, t, "%.4f" % statistics.median(times),
                                 "%.4f" % min(times), "%.4f" % max(times), len(times),
                                 args.n, 20, 2, args.depth, today, where, load])
    print("wrote %s" % args.csv)


def read_rows(path):
    with open(path, newline="") as source:
        rows = list(csv.DictReader(source))
    missing = [name for name in COLUMNS if rows and name not in rows[0]]
    if not rows or missing:
        raise ValueError("%s is no threads_plot CSV (missing columns: %s)"
                         % (path, ", ".join(missing) or "all rows"))
    return rows


def table(csv_path, out_path):
    """Writes the fit times of `csv_path` as one row per thread count: each
    library's median and our time over each other's."""
    rows = read_rows(csv_path)
    median = dict(((r["library"], int(r["threads"])), float(r["fit_s_median"])) for r in rows)
    counts = sorted(set(t for _, t in median))
    with open(out_path, "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["threads", "ours (s)", "XGBoost hist (s)", "scikit-learn (s)",
                         "ours / hist", "ours / scikit-learn"])
        for t in counts:
            ours, hist, sklearn = (median.get((name, t)) for name in ("ours", "hist", "sklearn"))
            writer.writerow([t] + ["%.3f" % v if v is not None else "" for v in (ours, hist, sklearn)]
                            + ["%.2f" % (ours / other) if ours and other else ""
                               for other in (hist, sklearn)])


def plot(csv_path, out_path):
    """Draws the fit times of `csv_path` against the threads into `out_path`."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = read_rows(csv_path)
    first = rows[0]
    figure, axes = plt.subplots(figsize=(7, 4.2), dpi=100)
    for library in ("ours", "hist", "sklearn"):
        mine = sorted((int(r["threads"]), float(r["fit_s_median"]), float(r["fit_s_min"]),
                       float(r["fit_s_max"])) for r in rows if r["library"] == library)
        if not mine:
            continue
        threads = [m[0] for m in mine]
        median = [m[1] for m in mine]
        low = [m[1] - m[2] for m in mine]
        high = [m[3] - m[1] for m in mine]
        axes.errorbar(threads, median, yerr=[low, high], marker="o", capsize=3,
                      label=LABELS.get(library, library))
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    counts = sorted(set(int(r["threads"]) for r in rows))
    axes.set_xticks(counts)
    axes.set_xticklabels([str(c) for c in counts])
    axes.set_xlabel("threads (KAVRO_NUM_THREADS, XGBoost's nthread)")
    axes.set_ylabel("fit time, seconds (median; bars: fastest and slowest)")
    axes.set_title("Fit of %s x %s x %s float32, depth %s (the others' %d), %s"
                   % (first["n"], first["features"], first["classes"], first["depth"],
                      int(first["depth"]) - 1, first["date"]), fontsize=10)
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize=9)
    figure.tight_layout()
    figure.savefig(out_path)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("measure", help="run the benchmark and write the CSV")
    m.add_argument("--build-dir", required=True, help="build folder holding the Python 3 module")
    m.add_argument("--csv", required=True)
    m.add_argument("--threads", default="1,2,4,8,all")
    m.add_argument("--repeats", type=int, default=5)
    m.add_argument("--n", type=int, default=500000)
    m.add_argument("--depth", type=int, default=8, help="ours; the others get one less")
    p = sub.add_parser("plot", help="draw a CSV written by measure")
    p.add_argument("--csv", required=True)
    p.add_argument("--out", required=True)
    c = sub.add_parser("sklearn-child")
    c.add_argument("--data", required=True)
    c.add_argument("--n", type=int, required=True)
    c.add_argument("--depth", type=int, required=True)
    args = parser.parse_args()
    if args.command == "measure":
        measure(args)
    elif args.command == "plot":
        plot(args.csv, args.out)
    else:
        sklearn_child(args)


if __name__ == "__main__":
    main()
