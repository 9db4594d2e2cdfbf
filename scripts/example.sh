#!/usr/bin/env bash
# Installs what is missing, builds the module and trains it on a bundled dataset.
# Usage: scripts/example.sh [--python 2|3] [--data digits|wine|FILE.csv] [--max-depth N] [--seed N]
#   --python 2|3   the interpreter to run under (default: Python 3 when the build
#                  found one, else Python 2.7); both give the same trees. It is
#                  the one the build recorded (PYTHON2/PYTHON3 in its cache:
#                  Debian's python3, not whatever `python3` comes first on PATH),
#                  and the line "interpreter: ..." names it before the run.
# Options go in any order; all but --python go to examples/train.py.
# The interpreters are $PYTHON2 / $PYTHON3 when set, otherwise the ones the build finds.
set -euo pipefail
cd "$(dirname "$0")/.."

major=""
train_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --python) major=${2:?--python needs 2 or 3}; shift 2 ;;
    --python=*) major=${1#--python=}; shift ;;
    *) train_args+=("$1"); shift ;;
  esac
done
case "$major" in
  ""|2|3) ;;
  *) echo "--python takes 2 or 3, not $major" >&2; exit 2 ;;
esac

scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
python_args=()
for var in PYTHON2 PYTHON3; do
  if [ -n "${!var:-}" ]; then
    python_args+=(-D"$var=${!var}")
  fi
done
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "${python_args[@]}"

# The interpreter whose headers the module is built against.
recorded() { sed -n "s/^PYTHON$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
if [ -z "$major" ]; then
  major=3
  [ -n "$(recorded 3)" ] || major=2
fi
python=$(recorded "$major")
if [ -z "$python" ]; then
  echo "no Python $major interpreter recorded in $build_dir/CMakeCache.txt" >&2
  exit 1
fi
# Only that interpreter's module, which goes to <build>/python<version>/.
cmake --build "$build_dir" --target "kavro_decision_tree_python$major" -j"$(nproc)"
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
echo "interpreter:   $python (Python $version), with the module of $build_dir/python$version"
PYTHONPATH="$(cd "$build_dir" && pwd)/python$version${PYTHONPATH:+:$PYTHONPATH}" \
  exec "$python" examples/train.py "${train_args[@]}"
