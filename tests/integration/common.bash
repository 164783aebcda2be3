# Shared by the integration tests (sourced, so not run as a test itself).
# Real services on loopback only: every home gets a World whose roots are on
# 127.0.0.1. Only the pids started here are ever signalled; everything ends
# on exit, also when interrupted.
set -euo pipefail

BIN=${KV_BIN_DIR:?set KV_BIN_DIR to the build directory}
command -v ss >/dev/null || { echo "integration tests need ss (iproute2)" >&2; exit 1; }
BIN=$(cd "$BIN" && pwd)
EXE=$BIN/kelvorin-one
CLI=$BIN/kelvorin-cli
BUILDER=$BIN/tools/kvtool_WorldBuilder
[[ -x $BUILDER ]] || BUILDER=$BIN/kvtool_WorldBuilder
TEST_NAME=$(basename "$0" .sh)
RUN=$(mktemp -d "/tmp/kv-it-$TEST_NAME-XXXXXX")
PIDS=()

kv_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((status != 0)); then
    echo "$TEST_NAME: FAILED; logs:" >&2
    for log in "$RUN"/*.log; do [[ -f $log ]] && { echo "== $log" >&2; tail -20 "$log" >&2; }; done
  fi
  rm -rf "$RUN"
  local claim
  for claim in "${KV_PORT_CLAIMS:-/nonexistent}"/*/pid; do
    [[ $(cat "$claim" 2>/dev/null) == "$$" ]] && rm -rf "${claim%/pid}"
  done
  exit "$status"
}
trap kv_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "$TEST_NAME: FAIL: $*" >&2; exit 1; }
digest() { sha256sum "$1" | cut -d' ' -f1; }
# retry SECONDS COMMAND... : until the command succeeds, under a deadline.
retry() {
  local limit=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    (( $(date +%s) < limit )) || return 1
    sleep 0.2
  done
}
# need PROGRAM... : the test cannot run without these (packages curl, python3).
need() {
  local p
  for p in "$@"; do command -v "$p" >/dev/null || fail "needs $p (install it to run this test)"; done
}
check() { local what=$1; shift; "$@" || fail "$what"; }
note() { echo "$TEST_NAME: $*"; }

# random_port : the first of 8 consecutive ports that look free (no UDP or
# TCP socket on them), drawn below the usual ephemeral range so outgoing
# connections of other tests do not take them. Blocks of 8 are claimed for
# the life of this test's shell in /tmp/kv-it-ports, so tests running at
# the same time never draw the same ports while neither has bound them yet;
# a claim whose shell is gone is taken over. A clash with some other
# program shows as "cannot bind to port".
KV_PORT_CLAIMS=/tmp/kv-it-ports
random_port() {
  local base p busy claim owner
  mkdir -p "$KV_PORT_CLAIMS" 2>/dev/null && chmod 1777 "$KV_PORT_CLAIMS" 2>/dev/null
  for _ in $(seq 50); do
    base=$((10000 + ($(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 2750) * 8))
    busy=0
    for ((p = base; p < base + 8; p++)); do
      if ss -Hltun "( sport = :$p )" 2>/dev/null | grep -q .; then busy=1; break; fi
    done
    ((busy == 0)) && claim_ports "$base" && { echo "$base"; return 0; }
  done
  fail "no free ports found"
}

# claim_ports BASE : true when this test's shell now holds the block at
# BASE. The claim is a directory holding the shell's pid, put in place by
# one rename, which fails while another claim stands there.
claim_ports() {
  local claim=$KV_PORT_CLAIMS/$1 mine owner
  mine=$(mktemp -d "$KV_PORT_CLAIMS/.new.XXXXXX") || return 1
  echo $$ >"$mine/pid"
  mv -T "$mine" "$claim" 2>/dev/null && return 0
  owner=$(cat "$claim/pid" 2>/dev/null)
  if [[ -n $owner ]] && ! kill -0 "$owner" 2>/dev/null; then
    # Gone: move the old claim aside (only one taker's rename succeeds).
    mv -T "$claim" "$mine.old" 2>/dev/null && rm -rf "$mine.old" && mv -T "$mine" "$claim" 2>/dev/null && return 0
  fi
  rm -rf "$mine"
  return 1
}

# make_world DIR PORT... : one root home per port under DIR/rootN and
# DIR/world listing them on 127.0.0.1.
make_world() {
  local dir=$1 port endpoints=(); shift
  for port in "$@"; do endpoints+=("127.0.0.1/$port"); done
  make_world_at "$dir" "${endpoints[@]}"
}

# make_world_at DIR IP/PORT... : the same with the roots at those endpoints
# (test hosts in namespaces).
make_world_at() {
  local dir=$1; shift
  local args=() i=0 endpoint
  for endpoint in "$@"; do
    mkdir -p "$dir/root$i"
    "$BUILDER" genid "$dir/root$i/identity.secret" "$dir/root$i/identity.public" >/dev/null
    args+=(--root "$dir/root$i/identity.public" "$endpoint")
    i=$((i + 1))
  done
  "$BUILDER" genid "$dir/signer.secret" "$dir/signer.public" >/dev/null
  "$BUILDER" make --out "$dir/world" --id $(( ($(od -An -N4 -tu4 /dev/urandom | tr -d ' ') << 16) | 7 )) \
    --timestamp "$(( $(date +%s) * 1000 ))" --signer "$dir/signer.secret" "${args[@]}" >/dev/null
  for ((i = 0; i < $#; i++)); do cp "$dir/world" "$dir/root$i/world"; done
}

# new_home NAME : a home under RUN holding the test World (if one exists).
new_home() {
  mkdir -p "$RUN/$1"
  [[ -f $RUN/world ]] && cp "$RUN/world" "$RUN/$1/world"
  echo "$RUN/$1"
}

# start_service HOME PORT : runs the service in the background; its pid is
# in LAST_PID and in PIDS; output goes to HOME.log.
# Where it can be made (root), each service gets a /tmp of its own: every
# service that joins a network puts the network's RPC socket at one path
# there, and a second one is refused. PRIVATE_TMP is 1 then.
PRIVATE_TMP=0
if [[ $(id -u) == 0 && -n ${KV_SOURCE_DIR:-} ]] && unshare --mount true 2>/dev/null; then PRIVATE_TMP=1; fi
# in_private_tmp COMMAND... : COMMAND in place, in a /tmp of its own where
# the test's files, the build and the source tree stay reachable (a
# checkout under /tmp would otherwise be hidden).
in_private_tmp() {
  exec "$KV_SOURCE_DIR/scripts/private-tmp.sh" "$RUN:$BIN:$KV_SOURCE_DIR" "$@"
}
start_service() {
  local home=$1 port=$2
  if ((PRIVATE_TMP)); then
    (in_private_tmp "$EXE" -U "-p$port" "$home") >>"$home.log" 2>&1 &
  else
    "$EXE" -U "-p$port" "$home" >>"$home.log" 2>&1 &
  fi
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

# wait_serving HOME PID [SECONDS] : until the control API answers "info".
wait_serving() {
  local home=$1 pid=$2 limit=$(( $(date +%s) + ${3:-20} ))
  while (( $(date +%s) < limit )); do
    kill -0 "$pid" 2>/dev/null || fail "service in $home ended early: $(tail -3 "$home.log")"
    [[ $("$CLI" "-D$home" info 2>/dev/null) == "200 info "* ]] && return 0
    sleep 0.1
  done
  fail "service in $home did not answer in time"
}

# wait_online HOME [SECONDS]
wait_online() {
  local home=$1 limit=$(( $(date +%s) + ${2:-60} ))
  while (( $(date +%s) < limit )); do
    [[ $("$CLI" "-D$home" info 2>/dev/null) == *" ONLINE "* ]] && return 0
    sleep 0.25
  done
  fail "service in $home not ONLINE in time: $("$CLI" "-D$home" info 2>&1 || true)"
}

# stop_service PID : SIGTERM, then the exit status in STOP_STATUS.
stop_service() {
  local pid=$1 i
  kill -TERM "$pid"
  STOP_STATUS=0
  wait "$pid" || STOP_STATUS=$?
  local kept=()
  for i in "${PIDS[@]}"; do [[ $i == "$pid" ]] || kept+=("$i"); done
  PIDS=("${kept[@]+"${kept[@]}"}")
}

# kill9_service PID
kill9_service() {
  local pid=$1
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  local kept=() i
  for i in "${PIDS[@]}"; do [[ $i == "$pid" ]] || kept+=("$i"); done
  PIDS=("${kept[@]+"${kept[@]}"}")
}

token_of() { cat "$1/authtoken.secret"; }
port_of() { cat "$1/kelvorin-one.port"; }
address_of() { "$CLI" "-D$1" info | awk '{print $3}'; }

# A log that holds anything suspicious fails the test.
check_log_clean() {
  if grep -qiE 'error|fatal|abort|sanitizer|segmentation|assert' "$1"; then
    fail "unexpected lines in $1: $(grep -iE 'error|fatal|abort|sanitizer|segmentation|assert' "$1" | head -5)"
  fi
}
