#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing:
# the toolchain, GoogleTest, and Python 3 with its headers, numpy and venv
# (the pip suite installs into a virtual environment); for the companion package
# kavro_tree's suites, scikit-learn, pandas, scipy, matplotlib, Dask and Debian's
# graphviz (whose `dot` renders the exported DOT source), and onnx for the ONNX
# export (whose models the tests run in onnxruntime-node, from npm). CPython 2.7 is no
# Debian 12 package: it must already be there (see README).
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(g++ make cmake libgtest-dev python3-dev python3-numpy python3-venv
          python3-sklearn python3-pandas python3-scipy python3-matplotlib python3-dask
          python3-distributed graphviz python3-onnx "$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
