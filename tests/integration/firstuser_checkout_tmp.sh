#!/usr/bin/env bash
# A build under /tmp (a checkout there) still starts services in their
# private /tmp: the programs are copied to a directory of their own under
# /tmp, outside the test's files, and a service started from there serves;
# the main job's test bed runs from there too.
source "$(dirname "$0")/common.bash"
if ((!PRIVATE_TMP)); then
  echo "$TEST_NAME: skipped: the services get no private /tmp here (needs root and mount namespaces)"
  exit 77
fi
[[ $BIN != /tmp/* ]] || note "the build itself is under /tmp"

bin=$(mktemp -d /tmp/kv-it-bin-XXXXXX)
# kv_cleanup reads the test's status from $?, which rm must not reset.
trap 'status=$?; rm -rf "$bin"; (exit "$status"); kv_cleanup' EXIT
cp "$EXE" "$bin/kelvorin-one"
ln -s kelvorin-one "$bin/kelvorin-cli"
mkdir "$bin/tools"
cp "$BIN/tools/kvtool_WorldBuilder" "$BIN/tools/kvtool_StreamPipe" "$bin/tools/"
BIN=$bin EXE=$bin/kelvorin-one CLI=$bin/kelvorin-cli

port=$(random_port)
home=$(new_home node)
start_service "$home" "$port"
wait_serving "$home" "$LAST_PID"
# Its /tmp is its own: the machine's /tmp shows nothing of the service,
# and the service's holds only the directories kept.
nsenter -t "$LAST_PID" -m -- ls -A /tmp >"$RUN/private.list" || fail "cannot look into the service's /tmp"
while read -r name; do
  [[ /tmp/$name == "$RUN" || /tmp/$name == "$bin" || /tmp/$name == "$BIN"* || $KV_SOURCE_DIR == /tmp/$name* ]] ||
    fail "the service's /tmp holds $name"
done <"$RUN/private.list"
stop_service "$LAST_PID"
((STOP_STATUS == 0)) || fail "service ended with $STOP_STATUS: $(tail -3 "$home.log")"
note "a service started from $bin served in a private /tmp"

# The test bed gives every node a private /tmp too, and a stream between
# two of them: each must still find the build there.
KV_TESTBED_STREAM_BYTES=1048576 "$KV_SOURCE_DIR/scripts/testbed.sh" "$bin" 2 1 >"$RUN/testbed.log" 2>&1 ||
  fail "the test bed from $bin: $(tail -5 "$RUN/testbed.log")"
grep -q "digest .* matches" "$RUN/testbed.log" || fail "the test bed moved no stream: $(tail -5 "$RUN/testbed.log")"
note "the test bed ran from $bin"
