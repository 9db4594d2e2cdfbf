#!/usr/bin/env bash
# Installs what is missing, builds the module and trains it on a bundled dataset.
# Usage: scripts/example.sh [--data digits|wine|FILE.csv] [--max-depth N] [--seed N]
# The interpreter is $PYTHON2 when set, otherwise the Python 2.7 the build finds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
python_arg=()
if [ -n "${PYTHON2:-}" ]; then
  python_arg=(-DPYTHON2="$PYTHON2")
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "${python_arg[@]}"
cmake --build "$build_dir" --target kavro_decision_tree -j"$(nproc)"

# The interpreter whose headers the module was built against.
python2=$(sed -n 's/^PYTHON2:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
if [ -z "$python2" ]; then
  echo "no Python 2.7 interpreter recorded in $build_dir/CMakeCache.txt" >&2
  exit 1
fi
PYTHONPATH="$(cd "$build_dir" && pwd)${PYTHONPATH:+:$PYTHONPATH}" exec "$python2" examples/train.py "$@"
