#!/usr/bin/env bash
# Runs every fuzz target (libFuzzer, ASan, UBSan) for a bounded time from a
# scratch copy of its committed seed corpus.
#   scripts/fuzz.sh [seconds per target] [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build_dir=${2:-build-san}
scripts/sanitize-build.sh "$build_dir"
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
