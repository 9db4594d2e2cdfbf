#!/usr/bin/env bash
# The benchmarks on a fresh machine: install what is missing, build the learner
# benchmark and the module, run the learner benchmark, then the Python 2.7 module
# beside scikit-learn, the numpy comparison and the thread scaling. Timings are
# wall-clock: run on a quiet machine.
#
# Usage: scripts/bench.sh [--quick] [--cpp-only | --python-only | --numpy | --threads | --tuned | --scale
#                          | --forest | --low-cardinality
#                          | --classes]
#   --quick        no 500,000-row cases, one repetition: proves the setup works
#                  in a minute or two; the figures mean little (with --scale:
#                  small probes, nothing fitted beyond them)
#   --numpy        only the Python 3 comparison on numpy arrays, the libraries
#                  in one process (bench/compare_numpy.py), with the first of
#                  BENCH_THREADS; it times kavro_tree's scikit-learn estimator
#                  and XGBoost's exact and hist learners beside scikit-learn's
#                  tree too, and adds the binary set 500000x20x2
#   --threads      only the thread scaling (bench/scaling.py): fit of
#                  500000x20x2 float32 at depth 8 and predict of 1,000,000 rows
#                  at 1, 2, 4, 8 threads and every processor, ours beside
#                  XGBoost's hist, a fresh process per fit, medians of
#                  BENCH_SCALING_REPEATS; counts above the processors are
#                  skipped (with --quick: 50000x20x2, one repetition)
#   --tuned        only what the growth parameters cost (bench/tuned_speed.py:
#                  the core's fit under min_samples_leaf, entropy and weights
#                  beside its Gini fit, apply and predict_proba beside predict),
#                  the extra memory of a fit with and without weights
#                  (bench/fit_memory.py) and held-out accuracy beside
#                  scikit-learn's tree (bench/estimator_speed.py --held-out), on
#                  500000x20x5 at the first of BENCH_THREADS (with --quick:
#                  50000x20x5, one repetition)
#   --low-cardinality
#                  only the fit of a set of few distinct values (bench/scaling.py
#                  --values 16: 500000x64x2 float32, every feature's values the
#                  whole numbers 0..15, depth 8) at 1 and 8 threads, ours beside
#                  XGBoost's hist and, with BENCH_BASELINE, beside another build
#                  (alternated, each process pinned to the same processors), a
#                  fresh process per fit, medians of BENCH_SCALING_REPEATS (with
#                  --quick: 50000 rows, one repetition). Not part of the default run
#   --scale        only the scale test (bench/scale.py): the largest float32
#                  set of 20 features and 5 classes each library fits under
#                  20 GiB, estimated from fits of 250,000 to 2,000,000 rows,
#                  then one larger fit each (up to 12 GiB and 10 minutes);
#                  takes half an hour or more. Not part of the default run
#   --forest       only the random forests (bench/forest_speed.py): ours beside
#                  scikit-learn, ranger and XGBoost's random forest, classifier
#                  then regressor, 100 trees on 500000x20x2 at 2 threads and
#                  every processor, a fresh process per fit, medians of
#                  BENCH_FOREST_REPEATS; fit, held-out score, extra peak memory,
#                  the forest's bytes, predict of 1 row and of 1,000,000 rows,
#                  pickle bytes and load time; then XGBoost's regressor again
#                  at a depth limit (BENCH_FOREST_XGB_DEPTH). Takes hours (see
#                  docs/benchmarks_method.md; with --quick: 50000x20x2, 10
#                  trees, one repetition, a few minutes). It installs
#                  nothing: it needs Debian's python3-numpy and python3-sklearn,
#                  and for the peers r-base-core and r-cran-ranger (ranger) and
#                  python3-xgboost; a peer that is missing is reported and left
#                  out. Not part of the default run
#   --classes      only the fits with many classes (bench/many_classes.py):
#                  the class and the estimator beside scikit-learn on labels
#                  drawn from 20,000 and 200,000 classes, a few rows each, and
#                  20,000, 40,000 and 80,000 rows of 20,000 classes; a fit is
#                  stopped after BENCH_CLASSES_TIMEOUT seconds (default 300).
#                  Not part of the default run (with --quick: the 20,000-row
#                  cases, one repetition)
# Environment:
#   BUILD_DIR      build folder (default build-bench)
#   PYTHON2        the Python 2.7 interpreter (default: the one CMake found)
#   BENCH_THREADS  KAVRO_NUM_THREADS values to run ours with (default "2 1")
#   BENCH_REPEATS  repetitions of the Python comparison (default 3)
#   BENCH_SHAPES   n x features x classes for the Python comparison
#                  (default 2000x8x3,50000x16x4,500000x20x5)
#   BENCH_NUMPY_SHAPES
#                  the same for --numpy (default BENCH_SHAPES,500000x20x2)
#   BENCH_SCALING_THREADS
#                  thread counts of --threads (default 1,2,4,8,all; "all": the
#                  processors this process may use)
#   BENCH_SCALING_REPEATS
#                  its repetitions (default 5)
#   BENCH_FOREST_SHAPE, BENCH_FOREST_TREES, BENCH_FOREST_THREADS,
#   BENCH_FOREST_REPEATS, BENCH_FOREST_ONLY
#                  --forest's set (default 500000x20x2), trees (100), thread
#                  counts (2,all), repetitions (3) and libraries
#                  (ours,sklearn,ranger,xgboost)
#   BENCH_FOREST_XGB_DEPTH
#                  XGBoost's max_depth for --forest's extra regressor table
#                  (default 16; "none": no such table)
#   BENCH_BASELINE another build folder for --low-cardinality to set ours against
#                  (for instance one of main's HEAD: the A/B of a change)
#   BENCH_CLASSES_TIMEOUT
#                  seconds a fit of --classes may take (default 300)
#   PYTHON3        the Python 3 interpreter for --numpy, --threads, --scale, --forest,
#                  --low-cardinality and --classes (default:
#                  the one CMake built the module for)
#   OMP_WAIT_POLICY
#                  XGBoost's OpenMP threads; the scripts make it "passive"
#                  unless set (see bench/compare_numpy.py)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
run_cpp=1
run_python=1
run_numpy=1
run_threads=1
run_scale=0
run_tuned=1
run_forest=0
run_low_cardinality=0
run_classes=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --cpp-only) run_python=0; run_numpy=0; run_threads=0; run_tuned=0 ;;
    --python-only) run_cpp=0 ;;
    --numpy) run_cpp=0; run_python=0; run_threads=0; run_tuned=0 ;;
    --threads) run_cpp=0; run_python=0; run_numpy=0; run_tuned=0 ;;
    --tuned) run_cpp=0; run_python=0; run_numpy=0; run_threads=0 ;;
    --scale) run_cpp=0; run_python=0; run_numpy=0; run_threads=0; run_tuned=0; run_scale=1 ;;
    --forest) run_cpp=0; run_python=0; run_numpy=0; run_threads=0; run_tuned=0; run_forest=1 ;;
    --low-cardinality) run_cpp=0; run_python=0; run_numpy=0; run_threads=0; run_tuned=0
                       run_low_cardinality=1 ;;
    --classes) run_cpp=0; run_python=0; run_numpy=0; run_threads=0; run_tuned=0; run_classes=1 ;;
    *) echo "usage: $0 [--quick] [--cpp-only | --python-only | --numpy | --threads | --tuned | --scale | --forest | --low-cardinality | --classes]" >&2
       exit 2 ;;
  esac
done

build_dir=${BUILD_DIR:-build-bench}
if [ "$run_forest" -eq 1 ]; then
  # The forests' peers are installed by hand, never here (see the header).
  for package in python3-numpy python3-sklearn r-base-core r-cran-ranger python3-xgboost; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      echo "not installed: $package (apt-get install $package); what needs it is left out"
    fi
  done
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build_dir" -j"$(nproc)" --target kavro_decision_tree kavro_tree_core
else
  # XGBoost is a benchmark peer only: the tests never need it.
  scripts/install-deps.sh libbenchmark-dev python3-numpy python3-sklearn python3-xgboost
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_BENCH=ON -DKAVRO_BUILD_TESTS=ON
  # buffer_exporter (a test-only module) supplies the row buffers of the Python comparison.
  cmake --build "$build_dir" -j"$(nproc)" --target learner_bench pool_loops kavro_decision_tree kavro_tree_core buffer_exporter
fi

threads=${BENCH_THREADS:-2 1}
repeats=${BENCH_REPEATS:-3}
shapes=${BENCH_SHAPES:-2000x8x3,50000x16x4,500000x20x5}
numpy_shapes=${BENCH_NUMPY_SHAPES:-$shapes,500000x20x2}
cpp_filter=.
scaling_threads=${BENCH_SCALING_THREADS:-1,2,4,8,all}
scaling_args=(--repeats "${BENCH_SCALING_REPEATS:-5}")
scale_args=()
forest_args=(--shape "${BENCH_FOREST_SHAPE:-500000x20x2}" --trees "${BENCH_FOREST_TREES:-100}"
             --threads "${BENCH_FOREST_THREADS:-2,all}" --repeats "${BENCH_FOREST_REPEATS:-3}"
             --only "${BENCH_FOREST_ONLY:-ours,sklearn,ranger,xgboost}")
low_cardinality_args=(--repeats "${BENCH_SCALING_REPEATS:-5}" --n 500000 --predict-rows 500000)
tuned_args=(--shape 500000x20x5 --repeats 5)
memory_shapes=500000x20x5
classes_args=(--repeats "$repeats")
if [ "$quick" -eq 1 ]; then
  tuned_args=(--shape 50000x20x5 --repeats 1)
  memory_shapes=50000x20x5
  repeats=1
  shapes=2000x8x3,50000x16x4
  numpy_shapes=2000x8x3,50000x16x4,50000x16x2
  cpp_filter='n:(2000|50000)/'
  scaling_args=(--repeats 1 --n 50000 --predict-rows 100000)
  scale_args=(--probes 20000,40000,80000 --run-seconds 0)
  forest_args=(--shape 50000x20x2 --trees 10 --threads "${BENCH_FOREST_THREADS:-2,all}"
               --repeats 1 --predict-rows 100000 --only "${BENCH_FOREST_ONLY:-ours,sklearn,ranger,xgboost}")
  low_cardinality_args=(--repeats 1 --n 50000 --predict-rows 50000)
  classes_args=(--repeats 1 --cases 20000x20000x4,20000x200000x3 --rows 20000)
fi
# The interpreter the module was built for, which must have Debian's
# python3-numpy and python3-sklearn (and python3-xgboost).
python3_bench=${PYTHON3:-$(sed -n 's/^PYTHON3:FILEPATH=//p' "$build_dir/CMakeCache.txt")}
python3_bench=${python3_bench:-/usr/bin/python3}

echo "== machine"
echo "nproc: $(nproc)"
lscpu | head -n 15
echo

if [ "$run_cpp" -eq 1 ]; then
  for t in $threads; do
    echo "== learner_bench, KAVRO_NUM_THREADS=$t"
    KAVRO_NUM_THREADS=$t "$build_dir/bench/learner_bench" --benchmark_filter="$cpp_filter"
    echo
  done
fi

if [ "$run_python" -eq 1 ]; then
  if [ -z "${PYTHON2:-}" ]; then
    PYTHON2=$(sed -n 's/^PYTHON2:FILEPATH=//p' "$build_dir/CMakeCache.txt")
  fi
  export PYTHON2
  echo "== Python 2.7 module beside scikit-learn"
  # Debian's own interpreter: python3-sklearn and python3-numpy install into it,
  # whatever python3 comes first on PATH.
  "${PYTHON3:-/usr/bin/python3}" bench/compare_sklearn.py --build-dir "$build_dir" \
    --shapes "$shapes" --repeats "$repeats" --threads "$(echo $threads | tr ' ' ',')" \
    --json "$build_dir/bench-python.json"
fi

if [ "$run_numpy" -eq 1 ]; then
  echo
  echo "== Python 3 module and its scikit-learn estimator beside scikit-learn and XGBoost on numpy arrays, one process"
  "$python3_bench" bench/compare_numpy.py --build-dir "$build_dir" \
    --shapes "$numpy_shapes" --repeats "$repeats" --threads "${threads%% *}" \
    --json "$build_dir/bench-numpy.json"
fi

if [ "$run_threads" -eq 1 ]; then
  echo
  echo "== fit and predict against the number of threads, ours beside XGBoost's hist, a process per fit"
  "$python3_bench" bench/scaling.py --build-dir "$build_dir" --threads "$scaling_threads" \
    "${scaling_args[@]}" --json "$build_dir/bench-scaling.json"
  if [ "$quick" -eq 0 ]; then
    # The docs' benchmark page draws its picture from this CSV: copy it over
    # docs/benchmarks/threads.csv to publish a new measurement.
    echo
    echo "== the benchmark page's table: ours, hist and scikit-learn against the threads"
    "$python3_bench" bench/threads_plot.py measure --build-dir "$build_dir" \
      --csv "$build_dir/threads.csv" --threads "$scaling_threads" --repeats 3
    "$python3_bench" bench/threads_plot.py plot --csv "$build_dir/threads.csv" \
      --out "$build_dir/threads.png"
  fi
fi

if [ "$run_tuned" -eq 1 ]; then
  # The package's modules are built beside the class's, per interpreter.
  py_version=$("$python3_bench" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  package_path="$build_dir/python$py_version:python"
  echo
  echo "== what the growth parameters cost, the core beside the class and scikit-learn"
  PYTHONPATH="$package_path" "$python3_bench" bench/tuned_speed.py "${tuned_args[@]}" \
    --threads "${threads%% *}"
  echo
  echo "== extra memory of a fit, with and without weights"
  "$python3_bench" bench/fit_memory.py --build-dir "$build_dir" --shapes "$memory_shapes" \
    --threads "${threads%% *}" --kinds numpy,core,core_weights
  echo
  echo "== held-out accuracy beside scikit-learn's tree"
  PYTHONPATH="$package_path" "$python3_bench" bench/estimator_speed.py --held-out
fi

if [ "$run_low_cardinality" -eq 1 ]; then
  echo
  echo "== fit of a set of few distinct values (16 per feature), a process per fit"
  libraries=ours,hist
  baseline_args=()
  if [ -n "${BENCH_BASELINE:-}" ]; then
    libraries=ours,baseline,hist
    baseline_args=(--baseline "$BENCH_BASELINE" --pin)
  fi
  "$python3_bench" bench/scaling.py --build-dir "$build_dir" --threads 1,8 --features 64 \
    --classes 2 --depth 8 --values 16 --libraries "$libraries" "${baseline_args[@]}" \
    "${low_cardinality_args[@]}" --json "$build_dir/bench-low-cardinality.json"
fi

if [ "$run_scale" -eq 1 ]; then
  echo "== the largest training set under 20 GiB, each library"
  "$python3_bench" bench/scale.py --build-dir "$build_dir" --threads "${threads%% *}" \
    "${scale_args[@]}" --json "$build_dir/bench-scale.json"
fi

if [ "$run_forest" -eq 1 ]; then
  echo
  echo "== random forests beside scikit-learn, ranger and XGBoost: the classifier"
  "$python3_bench" bench/forest_speed.py --build-dir "$build_dir" "${forest_args[@]}" \
    --out "$build_dir/bench-forest-classifier.json"
  echo
  echo "== random forests beside scikit-learn, ranger and XGBoost: the regressor"
  "$python3_bench" bench/forest_speed.py --build-dir "$build_dir" "${forest_args[@]}" --regressor \
    --out "$build_dir/bench-forest-regressor.json"
  # XGBoost 1.7's hist keeps every node's histograms, so its unlimited-depth
  # regression trees outgrow the machine (the table above says so): at a
  # depth limit, beside ours again for the ratios.
  forest_xgb_depth=${BENCH_FOREST_XGB_DEPTH:-16}
  if [ "$forest_xgb_depth" != none ] && [[ ",${BENCH_FOREST_ONLY:-xgboost}," == *,xgboost,* ]]; then
    echo
    echo "== the regressor: XGBoost's random forest at max_depth $forest_xgb_depth beside ours"
    "$python3_bench" bench/forest_speed.py --build-dir "$build_dir" "${forest_args[@]}" --regressor \
      --only ours,xgboost --xgboost-depth "$forest_xgb_depth" \
      --out "$build_dir/bench-forest-regressor-xgboost-depth.json"
  fi
fi
if [ "$run_classes" -eq 1 ]; then
  echo "== many classes, a few rows each: the class and the estimator beside scikit-learn"
  "$python3_bench" bench/many_classes.py --build-dir "$build_dir" --threads "${threads%% *}" \
    --timeout "${BENCH_CLASSES_TIMEOUT:-300}" "${classes_args[@]}" \
    --json "$build_dir/bench-classes.json"
fi
