#!/usr/bin/env bash
# The local test bed end to end: one root, two leaves, all online, clean stop.
set -euo pipefail
exec "${KV_SOURCE_DIR:?}/scripts/testbed.sh" "${KV_BIN_DIR:?}" 2 1
