#!/usr/bin/env bash
# The main job: show the built program's version, then run the local test bed
# end to end: one root and two leaves as real services, every leaf online,
# then (as root) a checked TCP stream between the leaves over the test network.
set -euo pipefail
build_dir=${1:-build}
printf 'kelvorin-one %s\n' "$("$build_dir/kelvorin-one" -v)"
exec "$(dirname "$0")/testbed.sh" "$build_dir" 2 1
