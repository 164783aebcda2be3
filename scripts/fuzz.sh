#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer and ASan and runs each for a bounded
# time from a scratch copy of its committed seed corpus.
#   scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build_dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_FUZZ=ON -DKV_BUILD_BENCH=OFF -DKV_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$build_dir"
status=0
for target in "$build_dir"/tests/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target"); name=${name#fuzz_}
  work=$(mktemp -d)
  cp -r "tests/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  dict=()
  [ -f "tests/fuzz/dict/$name.dict" ] && dict=(-dict="tests/fuzz/dict/$name.dict")
  echo "== fuzz $name for ${seconds}s"
  if ! "$target" "$work" "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 \
       -print_final_stats=0 >"$work.log" 2>&1; then
    tail -40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
