#!/usr/bin/env bash
# Installs the npm package onnxruntime-node into FOLDER (FOLDER/node_modules),
# for the ONNX export's suites, unless that version is there already.
# Usage: install_onnxruntime_node.sh FOLDER VERSION
# --ignore-scripts: the package's install script downloads a GPU build from
# elsewhere; the CPU library ships in the package itself. Where Node.js, npm
# or the registry cannot be had, FOLDER/unavailable.txt says so in one line,
# the suites skip with it, and this exits 0.
set -uo pipefail
folder=${1:?usage: install_onnxruntime_node.sh FOLDER VERSION}
version=${2:?usage: install_onnxruntime_node.sh FOLDER VERSION}
mkdir -p "$folder"
rm -f "$folder/unavailable.txt"
unavailable() {
  echo "$1" | tee "$folder/unavailable.txt"
  exit 0
}
command -v node >/dev/null || unavailable "onnxruntime-node: Node.js is not installed (no 'node' on PATH)"
command -v npm >/dev/null || unavailable "onnxruntime-node: npm is not installed (no 'npm' on PATH)"
installed=$(node -p "require('$folder/node_modules/onnxruntime-node/package.json').version" 2>/dev/null)
if [ "$installed" = "$version" ]; then
  echo "onnxruntime-node $version is installed in $folder"
  exit 0
fi
cd "$folder" || exit 1
[ -f package.json ] || echo '{"private": true}' > package.json
if ! npm install --ignore-scripts --no-audit --no-fund --no-save "onnxruntime-node@$version"; then
  unavailable "onnxruntime-node $version could not be installed from npm into $folder (no network?)"
fi
echo "onnxruntime-node $version installed in $folder"
