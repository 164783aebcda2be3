# Shared by the port tests (sourced after common.bash): one root and two
# leaves, "a" and "b", on loopback, both joined to the built-in test network.
# Each leaf's service has a /tmp of its own (a mount namespace), since both
# put the network's RPC socket at the same path there; programs that talk to
# a leaf's port run beside it with `beside a|b COMMAND...`. Needs root for
# the mount namespaces; without it the test is skipped (status 77).
if ((!PRIVATE_TMP)) || ! command -v nsenter >/dev/null; then
  echo "$TEST_NAME: skipped: needs root, mount namespaces (unshare) and nsenter for a private /tmp per service"
  trap - EXIT
  rm -rf "$RUN"
  exit 77
fi

NWID=ffffffffffffffff
PIPE=$BIN/tools/kvtool_StreamPipe
[[ -x $PIPE ]] || fail "missing $PIPE"
declare -A LEAF_HOME LEAF_PID LEAF_V4
HELPERS=()

# Helpers (receivers and servers in the background) end with the test.
ports_cleanup() {
  local status=$? pid
  set +e
  for pid in "${HELPERS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  (exit "$status")
  kv_cleanup
}
trap ports_cleanup EXIT

beside() {
  local leaf=$1; shift
  nsenter -t "${LEAF_PID[$leaf]}" -m -- "$@"
}

# in_background OUT LEAF COMMAND... : a helper beside LEAF whose output goes
# to OUT; its pid (nsenter runs it in place) in LAST_HELPER.
in_background() {
  local out=$1 leaf=$2; shift 2
  : >"$out"  # emptied here, so nothing stale is read before the helper starts
  nsenter -t "${LEAF_PID[$leaf]}" -m -- "$@" >"$out" 2>&1 &
  LAST_HELPER=$!
  HELPERS+=("$LAST_HELPER")
}

# wait_listening OUT : until a StreamPipe server printed that it listens.
wait_listening() {
  local out=$1 i
  for ((i = 0; i < 100; i++)); do
    grep -q '^listening' "$out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no listener: $(cat "$out")"
}

# stream_of OUT : "bytes=N sha512=HEX" of a StreamPipe report.
stream_of() { grep -o 'bytes=[0-9]* sha512=[0-9a-f-]*' "$1" | head -1; }

# front_end OUT LEAF proxy|forward ARGS... : the command beside LEAF (within
# the script's LIMIT_S), until it printed its first line; its pid in
# LAST_HELPER.
front_end() {
  local out=$1 leaf=$2 i; shift 2
  in_background "$out" "$leaf" timeout -k 5 "$LIMIT_S" "$CLI" "-D${LEAF_HOME[$leaf]}" "$@"
  for ((i = 0; i < 100; i++)); do
    grep -qE '^(proxy|forward): .* (->|on) ' "$out" && return 0
    kill -0 "$LAST_HELPER" 2>/dev/null || fail "$1 ended: $(cat "$out")"
    sleep 0.1
  done
  fail "$1 did not start: $(cat "$out")"
}
# The process that timeout started (the front end itself).
child_of() { pgrep -P "$1" | head -1; }
# How many descriptors a process holds.
open_fds() { ls "/proc/$1/fd" | wc -l; }

ports_setup() {
  local root_port leaf port line
  root_port=$(random_port)
  make_world "$RUN" "$root_port"
  start_service "$RUN/root0" "$root_port"
  port=$((root_port + 1))
  for leaf in a b; do
    LEAF_HOME[$leaf]=$(new_home "leaf$leaf")
    (in_private_tmp "$EXE" -U "-p$port" "${LEAF_HOME[$leaf]}") >>"${LEAF_HOME[$leaf]}.log" 2>&1 &
    LEAF_PID[$leaf]=$!
    PIDS+=("$!")
    port=$((port + 1))
  done
  for leaf in a b; do
    wait_serving "${LEAF_HOME[$leaf]}" "${LEAF_PID[$leaf]}"
    wait_online "${LEAF_HOME[$leaf]}"
    [[ $("$CLI" "-D${LEAF_HOME[$leaf]}" join "$NWID") == "200 join OK" ]] || fail "leaf $leaf cannot join"
  done
  for leaf in a b; do
    line=$("$KV_SOURCE_DIR/scripts/network-address.sh" "$CLI" "${LEAF_HOME[$leaf]}" "$NWID" 2>&1) ||
      fail "leaf $leaf: $line"
    LEAF_V4[$leaf]=${line%% *}
  done
  note "leaf a ${LEAF_V4[a]}, leaf b ${LEAF_V4[b]} on $NWID"
}

# The services are still up and answering, and their logs show no crash.
# (The ports report refused and reset connections as errors, level 0, so
# the general log check does not fit here.)
ports_check_services() {
  local leaf log crash='Sanitizer|runtime error|Segmentation|Assertion|malloc\(\)|free\(\)|terminate called|corrupt|Aborted'
  for leaf in a b; do
    kill -0 "${LEAF_PID[$leaf]}" 2>/dev/null || fail "leaf $leaf's service ended"
    [[ $("$CLI" "-D${LEAF_HOME[$leaf]}" info) == "200 info "* ]] || fail "leaf $leaf does not answer"
    log=${LEAF_HOME[$leaf]}.log
    if grep -qE "$crash" "$log"; then fail "leaf $leaf: $(grep -E "$crash" "$log" | head -5)"; fi
  done
}

# ssh_test_sshd DIR ADDRESS [CONFIG LINE...] : a host key, a user key that
# may log in as this user, and DIR/sshd_config for an sshd of the test's own
# on ADDRESS:2222 (key login only, no PAM, no pid file).
ssh_test_sshd() {
  local dir=$1 address=$2 line
  shift 2
  mkdir -p "$dir" && chmod 700 "$dir"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host" && ssh-keygen -q -t ed25519 -N '' -f "$dir/user"
  cp "$dir/user.pub" "$dir/authorized_keys"
  cat >"$dir/sshd_config" <<CONF
Port 2222
ListenAddress $address
HostKey $dir/host
AuthorizedKeysFile $dir/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile none
CONF
  for line in "$@"; do echo "$line" >>"$dir/sshd_config"; done
  mkdir -p /run/sshd
}
