#!/usr/bin/python3
"""Random forests side by side: KavroForestClassifier beside scikit-learn's
RandomForestClassifier, ranger (R) and XGBoost's random forest (with
--regressor: KavroForestRegressor beside RandomForestRegressor, ranger's and
XGBoost's regression forests), each fit in a fresh process.

    PYTHONPATH=BUILD/python3.11:python python3 bench/forest_speed.py
        [--shape 500000x20x2] [--trees 100] [--threads 2,all] [--repeats 3]
        [--only ours,sklearn,ranger,xgboost] [--regressor] [--extra]
        [--predict-rows 1000000] [--one-row-calls 200] [--out FILE.csv|FILE.json]

(--extra sets extremely randomised trees, KavroExtraTrees* beside
scikit-learn's ExtraTrees*, without a bootstrap as theirs; only those two run.)
(--build-dir BUILD puts BUILD/python3.X and python/ on the workers' path
instead of PYTHONPATH.) Needs Debian's python3-numpy and python3-sklearn;
ranger needs r-base-core and r-cran-ranger, XGBoost python3-xgboost. A library
that is missing is reported as such and left out; so is one whose worker fails
(its error is printed), and the others still run.

Data. compare_sklearn.py's synthetic set (X C-ordered float32, labels int32,
one in ten random): the shape's n rows train; the rows after them hold a
quarter of all rows out (n / 3 of them) for the held-out score, and the
predict-rows timed in one call (the held-out rows first). The regressors' target
is the real y + X[:, 0] / 4 (float64), scored by R² on the held-out rows. The
set is generated once and written to a temporary file (float32 rows, then
int32 labels or float64 targets, little-endian) that every worker reads; R
reads the values as doubles, having no float32.

The forests (the same for every library; the classifier / the regressor):
- ours and scikit-learn: n_estimators=--trees, max_features="sqrt" / 1.0,
  max_depth=None, bootstrap=True, random_state=0, n_jobs=threads;
- ranger: num.trees=--trees, mtry=floor(sqrt(p)) / p, replace=TRUE,
  sample.fraction=1, min.node.size=1 (its regression default is 5),
  max.depth=NULL, oob.error=FALSE (the others compute no out-of-bag score
  unless asked), seed=1, num.threads=threads; classification from a factor,
  regression from the doubles (Gini / variance splits, its defaults). Only
  ranger(...) is timed, inside R (system.time);
- XGBoost: XGBRFClassifier / XGBRFRegressor, one round of n_estimators=--trees
  parallel trees (num_parallel_tree), learning_rate=1, tree_method="hist"
  (256 bins), max_depth=0 (no limit: hist accepts it; --xgboost-depth sets
  one, in edges), subsample=0.632 (the
  share of distinct rows a bootstrap draws, 1 - 1/e; XGBoost samples without
  replacement), colsample_bynode=sqrt(p)/p (floor(sqrt(p)) features a node,
  as the others) / 1.0, reg_lambda=1e-5 (XGBRF's default), min_child_weight=0
  (no hessian floor: nodes split while a split gains, as the others split down
  to one row), random_state=0, n_jobs=threads; binary:logistic for two
  classes, multi:softprob beyond (a round then grows trees x classes trees),
  reg:squarederror for the regressor. Its fit includes building the DMatrix.

Threads: --threads is a list; "all" is the processors this process may use.
Each library's fit and predictions use that many threads (n_jobs, num.threads,
nthread); the one-row latency is taken with ours at its default n_jobs (None:
the process-wide pool), the others as fitted. XGBoost's OpenMP threads sleep
when idle (OMP_WAIT_POLICY=passive unless set, as in compare_numpy.py).

Measured per fit, each in a fresh process that reads the data and first fits a
forest of two trees on 2,000 rows (imports, thread pools and first
allocations outside the figures). Its address space is capped (--memory-limit,
by default three quarters of the machine's memory), so that a forest that
outgrows the machine fails alone, reported, rather than the machine's other
work:
- fit: seconds of the one fit;
- extra peak: the kernel's high-water mark of resident memory during the fit
  (reset just before it through /proc/self/clear_refs; "*" where the kernel
  refused) minus the resident memory just before it, as a multiple of the
  input: n x p float32 values plus n labels (int32) or targets (float64);
- forest: the resident memory the fit left, the forest held, after a garbage
  collection and malloc_trim: the fitted forest's own bytes (ranger's: R's
  object.size of the forest, R having no malloc_trim to hand the freed heap
  back; its resident growth is in the JSON, retained_kb);
- held-out accuracy or R²;
- predict 1 row: the median of --one-row-calls calls on one held-out row
  (fewer where they take over --one-row-seconds, but at least 5: ranger's
  call grows with the forest, 0.2 s at 10 regression trees);
- predict --predict-rows rows: one call;
- pickle: len(pickle.dumps(model, protocol=5)) and the seconds of
  pickle.loads; for ranger, R's serialize(model, NULL) (saveRDS's bytes,
  uncompressed) and unserialize.
Each repetition runs every thread count, and at each the libraries in an order
that rotates with the repetition; the tables show medians over the repetitions
and the ratios ours / theirs (below 1: ours is faster or smaller; for the
scores, above 1 is better).
"""
import argparse
import csv
import ctypes
import gc
import json
import os
import pickle
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LIBRARIES = ("ours", "sklearn", "ranger", "xgboost")
NAMES = {"ours": "ours", "sklearn": "scikit-learn", "ranger": "ranger", "xgboost": "XGBoost RF"}
# One-row predictions stop at --one-row-seconds, but never before this many.
MIN_ONE_ROW_CALLS = 5
# The figures of one fit, as the workers print them; the medians keep these keys.
FIGURES = ("fit_s", "extra_x", "forest_mb", "score", "predict_one_ms", "predict_many_s",
           "pickle_mb", "pickle_load_s")
# The tables' columns: the figure, its header (None: made from the run's sizes), its format.
COLUMNS = (("fit_s", "fit s", "%.2f"), ("score", None, "%.4f"),
           ("extra_x", "extra peak (x input)", "%.2f"), ("forest_mb", "forest MB", "%.1f"),
           ("predict_one_ms", "predict 1 row ms", "%.3f"),
           ("predict_many_s", None, "%.2f"), ("pickle_mb", "pickle MB", "%.1f"),
           ("pickle_load_s", "pickle load s", "%.3f"))


def processors():
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def parse_threads(text):
    counts = []
    for part in text.split(","):
        count = processors() if part.strip() == "all" else int(part)
        if count < 1:
            raise argparse.ArgumentTypeError("a thread count is at least 1: %r" % part)
        if count not in counts:
            counts.append(count)
    return counts


def parse_only(text):
    chosen = []
    for part in text.split(","):
        name = "ours" if part == "kavro" else part  # the earlier name of our side
        if name not in LIBRARIES:
            raise argparse.ArgumentTypeError("%r is none of %s" % (part, ",".join(LIBRARIES)))
        if name not in chosen:
            chosen.append(name)
    return chosen


def parse_shape(text):
    try:
        n, f, c = (int(v) for v in text.split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("a shape is ROWSxFEATURESxCLASSES: %r" % text)
    if n < 4 or f < 1 or c < 2:
        raise argparse.ArgumentTypeError("at least 4 rows, 1 feature, 2 classes: %r" % text)
    return n, f, c


def layout(n, predict_rows):
    """(held-out rows, rows after the training ones): a quarter of all rows
    held out, and enough rows after the training ones for both uses."""
    held_out = max(1, n // 3)
    return held_out, max(held_out, predict_rows)


# --- the workers: one measurement each, in a process of its own ------------


def read_data(job):
    import numpy as np
    n, f, rows = job["n"], job["features"], job["rows"]
    raw = np.fromfile(job["data"], dtype=np.uint8)
    x_all = raw[:rows * f * 4].view("<f4").reshape(rows, f)
    label = "<i4" if job["kind"] == "classifier" else "<f8"
    y_all = raw[rows * f * 4:].view(label)
    x, y = np.ascontiguousarray(x_all[:n]), y_all[:n].copy()
    queries = np.ascontiguousarray(x_all[n:])
    truth = y_all[n:n + job["held_out"]].copy()
    return x, y, queries, truth


def malloc_trim():
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def settle():
    gc.collect()
    malloc_trim()


def make_model(job, trees):
    library, threads, f = job["library"], job["threads"], job["features"]
    classifier = job["kind"] == "classifier"
    if library in ("ours", "sklearn"):
        extra = job.get("extra", False)
        if library == "ours" and extra:
            from kavro_tree import KavroExtraTreesClassifier as Classifier
            from kavro_tree import KavroExtraTreesRegressor as Regressor
        elif library == "ours":
            from kavro_tree import KavroForestClassifier as Classifier
            from kavro_tree import KavroForestRegressor as Regressor
        elif extra:
            from sklearn.ensemble import ExtraTreesClassifier as Classifier
            from sklearn.ensemble import ExtraTreesRegressor as Regressor
        else:
            from sklearn.ensemble import RandomForestClassifier as Classifier
            from sklearn.ensemble import RandomForestRegressor as Regressor
        # Extremely randomised trees draw no bootstrap, as scikit-learn's default.
        bootstrap = not extra
        if classifier:
            return Classifier(n_estimators=trees, max_features="sqrt", max_depth=None,
                              bootstrap=bootstrap, random_state=0, n_jobs=threads)
        return Regressor(n_estimators=trees, max_features=1.0, max_depth=None,
                         bootstrap=bootstrap, random_state=0, n_jobs=threads)
    import xgboost
    common = dict(n_estimators=trees, learning_rate=1.0, tree_method="hist",
                  max_depth=job["xgboost_depth"],
                  subsample=0.632, reg_lambda=1e-5, min_child_weight=0, random_state=0,
                  n_jobs=threads)
    if classifier:
        return xgboost.XGBRFClassifier(colsample_bynode=f ** 0.5 / f, **common)
    return xgboost.XGBRFRegressor(colsample_bynode=1.0, **common)


def library_version(library):
    if library == "ours":
        import kavro_tree
        return "kavro_tree %s" % getattr(kavro_tree, "__version__", "?")
    if library == "sklearn":
        import sklearn
        return "scikit-learn %s" % sklearn.__version__
    import xgboost
    return "XGBoost %s" % xgboost.__version__


def python_worker(job):
    """One fit and its predictions, pickle and memory: a dict of figures."""
    sys.path.insert(0, HERE)
    import numpy as np
    from time_module import current_rss_kb, peak_rss_kb, reset_peak_rss
    x, y, queries, truth = read_data(job)
    classifier = job["kind"] == "classifier"

    warm = make_model(job, 2)
    small = min(len(y), 2000)
    warm.fit(x[:small], y[:small])
    warm.predict(queries[:1])
    del warm
    model = make_model(job, job["trees"])
    settle()
    peak_reset = reset_peak_rss()
    before_kb = current_rss_kb()
    started = time.perf_counter()
    model.fit(x, y)
    fit_s = time.perf_counter() - started
    peak_kb = peak_rss_kb()
    settle()
    retained_kb = current_rss_kb() - before_kb

    many = queries[:job["predict_rows"]]
    started = time.perf_counter()
    predicted = model.predict(many)
    predict_many_s = time.perf_counter() - started
    if len(predicted) < len(truth):
        predicted = model.predict(queries[:len(truth)])
    predicted = np.asarray(predicted)[:len(truth)]
    if classifier:
        score = float(np.mean(predicted == truth))
    else:
        score = float(1.0 - np.sum((truth - predicted) ** 2) / np.sum((truth - truth.mean()) ** 2))
    del many, predicted

    if job["library"] == "ours":
        model.set_params(n_jobs=None)  # one row: the default, the process-wide pool
    one = queries[:1]
    for _ in range(3):
        model.predict(one)
    singles = []
    budget_ends = time.perf_counter() + job["one_row_seconds"]
    while len(singles) < job["one_row_calls"]:
        if len(singles) >= MIN_ONE_ROW_CALLS and time.perf_counter() > budget_ends:
            break
        started = time.perf_counter()
        model.predict(one)
        singles.append(time.perf_counter() - started)

    pickled = pickle.dumps(model, protocol=min(5, pickle.HIGHEST_PROTOCOL))
    del model
    settle()
    started = time.perf_counter()
    pickle.loads(pickled)
    pickle_load_s = time.perf_counter() - started
    return {"fit_s": fit_s, "before_kb": before_kb, "peak_kb": peak_kb, "peak_reset": peak_reset,
            "retained_kb": retained_kb, "predict_many_s": predict_many_s,
            "predict_many_rows": min(job["predict_rows"], len(queries)),
            "predict_one_s": statistics.median(singles), "predict_one_calls": len(singles),
            "score": score,
            "pickle_bytes": len(pickled), "pickle_load_s": pickle_load_s,
            "version": "%s, Python %s" % (library_version(job["library"]),
                                          sys.version.split()[0])}


def total_memory_bytes():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    return None


def address_space_limit(limit_bytes):
    """A preexec_fn capping the worker's address space: a forest that outgrows
    the machine fails its own allocation (and is reported) instead of calling
    in the kernel's out-of-memory killer on whatever else runs."""
    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    return apply


def error_line(stderr):
    """The error itself: a traceback's last line, or R's "Error ..." with the
    indented line that goes on with it, without R's closing words."""
    lines = [line for line in stderr.decode("utf-8", "replace").rstrip().splitlines()
             if line.strip() and line.strip() != "Execution halted"]
    if not lines:
        return "no output"
    if len(lines) > 1 and lines[-1][:1].isspace():
        return lines[-2].strip() + " " + lines[-1].strip()
    return lines[-1].strip()


def run_worker(job, build_dir, timeout, limit_bytes):
    """(figures, None) or (None, why it failed)."""
    env = dict(os.environ)
    env.setdefault("OMP_WAIT_POLICY", "passive")
    if build_dir:
        paths = [os.path.join(os.path.abspath(build_dir), "python%d.%d" % sys.version_info[:2]),
                 os.path.join(ROOT, "python")]
        env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    if job["library"] == "ranger":
        command = ["Rscript", os.path.join(HERE, "forest_ranger.R"), job["data"],
                   str(job["n"]), str(job["features"]), str(job["rows"]), job["kind"],
                   str(job["trees"]), str(job["threads"]), str(job["predict_rows"]),
                   str(job["held_out"]), str(job["one_row_calls"]),
                   str(job["one_row_seconds"]), str(MIN_ONE_ROW_CALLS)]
    else:
        command = [sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)]
    try:
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout,
                              preexec_fn=address_space_limit(limit_bytes) if limit_bytes else None)
    except subprocess.TimeoutExpired:
        return None, "no result within %d s (--timeout)" % timeout
    lines = done.stdout.decode("utf-8", "replace").strip().splitlines()
    if done.returncode != 0 or not lines:
        return None, "exit status %d: %s" % (done.returncode, error_line(done.stderr))
    try:
        return json.loads(lines[-1]), None
    except ValueError:
        return None, "unreadable result: %r" % lines[-1][:200]


def figures(raw, input_bytes):
    """The table's figures from a worker's measurements."""
    return {"fit_s": raw["fit_s"],
            "extra_x": (raw["peak_kb"] - raw["before_kb"]) * 1024.0 / input_bytes,
            "peak_reset": bool(raw["peak_reset"]),
            # ranger's from R's own count: R cannot hand glibc's freed arenas
            # back, which would be counted with the forest.
            "forest_mb": (raw["object_bytes"] / 2.0 ** 20 if "object_bytes" in raw
                          else raw["retained_kb"] / 1024.0),
            "score": raw["score"],
            "predict_one_ms": raw["predict_one_s"] * 1e3,
            "predict_many_s": raw["predict_many_s"],
            "pickle_mb": raw["pickle_bytes"] / 1e6,
            "pickle_load_s": raw["pickle_load_s"]}


# --- which libraries are there ---------------------------------------------


def available(library, build_dir):
    """None where the library can run here, else why not."""
    if library == "ranger":
        if shutil.which("Rscript") is None:
            return "no Rscript (Debian: r-base-core)"
        try:
            done = subprocess.run(["Rscript", "-e", "library(ranger)"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
        except subprocess.TimeoutExpired:
            return "Rscript -e 'library(ranger)' did not finish"
        if done.returncode != 0:
            return "R has no ranger (Debian: r-cran-ranger)"
        return None
    module = {"ours": "kavro_tree._forest", "sklearn": "sklearn.ensemble",
              "xgboost": "xgboost"}[library]
    env = dict(os.environ)
    if build_dir:
        env["PYTHONPATH"] = os.pathsep.join(
            [os.path.join(os.path.abspath(build_dir), "python%d.%d" % sys.version_info[:2]),
             os.path.join(ROOT, "python"), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    done = subprocess.run([sys.executable, "-c", "import %s" % module], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        last = (done.stderr.decode("utf-8", "replace").strip().splitlines() or ["?"])[-1]
        hint = {"ours": "build the module; PYTHONPATH=BUILD/python3.X:python or --build-dir",
                "sklearn": "Debian: python3-sklearn", "xgboost": "Debian: python3-xgboost"}
        return "%s does not import (%s; %s)" % (module, last, hint[library])
    return None


# --- the tables ------------------------------------------------------------


def medians(records):
    out = {key: statistics.median(r[key] for r in records) for key in FIGURES}
    out["peak_reset"] = all(r["peak_reset"] for r in records)
    out["repeats"] = len(records)
    return out


def print_table(title, rows, score_name, many_rows, libraries, missing):
    headers = []
    for key, header, _ in COLUMNS:
        if key == "score":
            header = "held-out " + score_name
        elif key == "predict_many_s":
            header = "predict %s rows s" % format(many_rows, ",")
        headers.append(header)
    print("\n" + title)
    print("| library | " + " | ".join(headers) + " |")
    print("|---|" + "---|" * len(headers))
    for library in libraries:
        row = rows.get(library)
        if row is None:
            print("| %s | %s |" % (NAMES[library], missing.get(library, "no result")))
            continue
        cells = []
        for key, _, form in COLUMNS:
            cell = form % row[key]
            if key == "extra_x" and not row["peak_reset"]:
                cell += "*"
            cells.append(cell)
        print("| %s | %s |" % (NAMES[library], " | ".join(cells)))
    ours = rows.get("ours")
    if ours is None:
        return
    for library in libraries:
        theirs = rows.get(library)
        if library == "ours" or theirs is None:
            continue
        cells = []
        for key, _, _ in COLUMNS:
            cells.append("%.3f" % (ours[key] / theirs[key]) if theirs[key] else "-")
        print("| ours / %s | %s |" % (NAMES[library], " | ".join(cells)))


def summarize(records, thread_counts, libraries, meta):
    """{threads: {library: the medians of its runs at that count}}."""
    tables = {}
    for threads in thread_counts:
        tables[threads] = {}
        for library in libraries:
            runs = [r for r in records if r["library"] == library and r["threads"] == threads]
            if runs:
                tables[threads][library] = dict(medians(runs), library=library, threads=threads,
                                                **meta)
    return tables


def write_out(path, records, tables, absent, meta):
    """The medians (FILE.csv; a library left out gets a row saying why) or
    every run and the medians (FILE.json). Written again after every run, so
    an interrupted run keeps what it measured."""
    summary = [row for threads in sorted(tables) for row in tables[threads].values()]
    partial = path + ".partial"
    if path.endswith(".json"):
        with open(partial, "w") as out:
            json.dump({"runs": records, "medians": summary, "left_out": absent}, out, indent=1)
    else:
        keys = (["kind", "shape", "trees", "xgboost_depth", "threads", "library", "repeats",
                 "peak_reset"]
                + list(FIGURES) + ["status"])
        with open(partial, "w", newline="") as out:
            writer = csv.DictWriter(out, fieldnames=keys, extrasaction="ignore")
            writer.writeheader()
            for row in summary:
                writer.writerow(dict(row, status="measured"))
            for library, why in sorted(absent.items()):
                writer.writerow(dict(meta, library=library, status=why))
    os.replace(partial, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shape", type=parse_shape, default=parse_shape("500000x20x2"),
                        help="training rows x features x classes (default 500000x20x2)")
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--threads", type=parse_threads, default=parse_threads("2,all"),
                        help='comma-separated thread counts, "all": the processors (default 2,all)')
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", type=parse_only, default=list(LIBRARIES),
                        help="comma-separated: ours,sklearn,ranger,xgboost (default all)")
    parser.add_argument("--regressor", action="store_true", help="the regression forests")
    parser.add_argument("--extra", action="store_true",
                        help="extremely randomised trees (ours and scikit-learn's only, no "
                             "bootstrap)")
    parser.add_argument("--predict-rows", type=int, default=1000000,
                        help="rows predicted in one timed call (default 1,000,000)")
    parser.add_argument("--one-row-calls", type=int, default=200,
                        help="one-row predictions timed for the median (default 200)")
    parser.add_argument("--one-row-seconds", type=float, default=20.0,
                        help="seconds after which the one-row calls stop, %d made (default 20)"
                             % MIN_ONE_ROW_CALLS)
    parser.add_argument("--out", help="also write the medians (FILE.csv) or every run and the "
                                      "medians (FILE.json)")
    parser.add_argument("--build-dir", help="put BUILD/python3.X and python/ on the workers' path")
    parser.add_argument("--timeout", type=int, default=3600,
                        help="seconds a worker may take before it counts as failed (default 3600)")
    parser.add_argument("--memory-limit", type=float,
                        help="GiB of address space a worker may map before its allocations fail "
                             "(default three quarters of the machine's memory; 0: no limit)")
    parser.add_argument("--xgboost-depth", type=int, default=0,
                        help="XGBoost's max_depth, in edges (default 0: no limit)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(python_worker(json.loads(args.worker))))
        return
    if args.trees < 1 or args.repeats < 1 or args.predict_rows < 1 or args.one_row_calls < 1:
        parser.error("--trees, --repeats, --predict-rows and --one-row-calls are at least 1")

    sys.path.insert(0, HERE)
    import numpy as np
    from compare_sklearn import synthetic

    n, f, c = args.shape
    kind = "regressor" if args.regressor else "classifier"
    held_out, after = layout(n, args.predict_rows)
    rows = n + after
    score_name = "R2" if args.regressor else "accuracy"
    # The input each learner is handed: X float32, and int32 labels or float64 targets.
    input_bytes = n * f * 4 + n * (8 if args.regressor else 4)

    if args.memory_limit is None:
        total = total_memory_bytes()
        limit_bytes = None if total is None else total * 3 // 4
    else:
        limit_bytes = int(args.memory_limit * 2 ** 30) or None
    if args.extra:
        args.only = [library for library in args.only if library in ("ours", "sklearn")]
    missing = {}
    for library in args.only:
        why = available(library, args.build_dir)
        if why is not None:
            missing[library] = "missing: " + why
    print("%s forests, %d trees, %d x %d x %d float32 (+ %d held out, %s predicted), "
          "threads %s, %d repetition(s); %d processors, load average %.2f %.2f %.2f; "
          "a worker's address space %s; XGBoost max_depth %d"
          % (kind, args.trees, n, f, c, held_out, format(args.predict_rows, ","),
             ",".join(map(str, args.threads)), args.repeats, processors(), *os.getloadavg(),
             "unlimited" if limit_bytes is None else "under %.1f GiB" % (limit_bytes / 2 ** 30),
             args.xgboost_depth))
    for library in args.only:
        if library in missing:
            print("%s: %s" % (NAMES[library], missing[library]))
    sys.stdout.flush()
    running = [library for library in args.only if library not in missing]

    meta = {"kind": kind, "shape": "%dx%dx%d" % (n, f, c), "trees": args.trees,
            "xgboost_depth": args.xgboost_depth}
    begun = time.perf_counter()
    folder = tempfile.mkdtemp(prefix="forest_speed.")
    records, failures, versions = [], {}, {}
    try:
        x_all, y_all = synthetic(rows, f, c)
        if args.regressor:
            y_all = y_all.astype(np.float64) + x_all[:, 0].astype(np.float64) / 4.0
            y_all = y_all.astype("<f8")
        else:
            y_all = y_all.astype("<i4")
        data = os.path.join(folder, "data.bin")
        with open(data, "wb") as out:
            out.write(np.ascontiguousarray(x_all, dtype="<f4").tobytes())
            out.write(y_all.tobytes())
        del x_all, y_all

        for repeat in range(args.repeats):
            if repeat == 1:
                spent = time.perf_counter() - begun
                print("  one repetition took %.0f s: about %.0f s more for the other %d"
                      % (spent, spent * (args.repeats - 1), args.repeats - 1))
            for threads in args.threads:
                turn = repeat % len(running) if running else 0
                for library in running[turn:] + running[:turn]:
                    if library in failures:
                        continue
                    job = {"library": library, "kind": kind, "data": data, "n": n,
                            "features": f, "rows": rows, "held_out": held_out,
                            "predict_rows": args.predict_rows, "trees": args.trees,
                            "threads": threads, "one_row_calls": args.one_row_calls,
                            "one_row_seconds": args.one_row_seconds,
                            "xgboost_depth": args.xgboost_depth, "extra": args.extra}
                    started = time.perf_counter()
                    raw, why = run_worker(job, args.build_dir, args.timeout, limit_bytes)
                    took = time.perf_counter() - started
                    if raw is None:
                        # One failure (memory, time) would repeat: the library is left out.
                        failures[library] = "failed at %d threads: %s" % (threads, why)
                        print("%s: %s" % (NAMES[library], failures[library]))
                        sys.stdout.flush()
                        continue
                    versions[library] = raw.get("version", "?")
                    record = dict(figures(raw, input_bytes), library=library, threads=threads,
                                  repeat=repeat, kind=kind, shape="%dx%dx%d" % (n, f, c),
                                  trees=args.trees, raw=raw)
                    records.append(record)
                    print("  rep %d, %2d threads, %-12s fit %8.2f s  %s %.4f  extra %.2f x  "
                          "predict 1 row %.3f ms, %s rows %.2f s  pickle %.1f MB  (%.0f s)"
                          % (repeat, threads, NAMES[library], record["fit_s"], score_name,
                             record["score"], record["extra_x"], record["predict_one_ms"],
                             format(args.predict_rows, ","), record["predict_many_s"],
                             record["pickle_mb"], took))
                    sys.stdout.flush()
                    if args.out:
                        tables = summarize(records, args.threads, running, meta)
                        write_out(args.out, records, tables, dict(missing, **failures), meta)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    for library in args.only:
        if library in versions:
            print("%s: %s" % (NAMES[library], versions[library]))
    print("load average at the end: %.2f %.2f %.2f; OMP_WAIT_POLICY=%s"
          % (os.getloadavg() + (os.environ.get("OMP_WAIT_POLICY", "passive"),)))
    tables = summarize(records, args.threads, running, meta)
    absent = dict(missing, **failures)
    for threads in args.threads:
        print_table("### %s forests, %d trees, %d x %d x %d, %d threads, medians of %d"
                    % (kind, args.trees, n, f, c, threads, args.repeats),
                    tables[threads], score_name, args.predict_rows, args.only, absent)
    print("%.0f s in all" % (time.perf_counter() - begun))
    if args.out:
        write_out(args.out, records, tables, absent, meta)


if __name__ == "__main__":
    main()
