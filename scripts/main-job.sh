#!/usr/bin/env bash
# The main job: show what the built program is.
set -euo pipefail
build_dir=${1:-build}
"$build_dir/kelvorin-one" -v
"$build_dir/kelvorin-one" -h || true
