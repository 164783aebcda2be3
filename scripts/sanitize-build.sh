#!/usr/bin/env bash
# Configures and builds one clang tree with ASan, UBSan and libFuzzer
# coverage: the unit tests and the fuzz targets come from the same build.
#   scripts/sanitize-build.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-san}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_FUZZ=ON -DKV_BUILD_BENCH=OFF -DKV_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$build_dir"
