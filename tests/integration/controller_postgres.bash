# The controller on PostgreSQL (sourced after common.bash): a throw-away
# server of the test's own, on a Unix socket only, and a network of it with
# two members. start_test_postgres sets PG_SOCKET_DIR and PG_PID, or exits
# 77 where PostgreSQL is not installed.

pgbin=$(dirname "$(readlink -f "$(command -v initdb 2>/dev/null || echo /nonexistent)")")
[[ -x $pgbin/initdb ]] || pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)

# wait_for WHAT SECONDS COMMAND... : polls until the command succeeds.
wait_for() {
  local what=$1 limit=$(( $(date +%s) + $2 )); shift 2
  until "$@"; do
    (( $(date +%s) < limit )) || fail "timed out waiting for $what"
    sleep 0.1
  done
}

# Runs a command as the cluster's owner (initdb refuses root).
pg_as=()

start_test_postgres() {
  if [[ -z $pgbin || ! -x $pgbin/initdb || ! -x $pgbin/postgres ]]; then
    note "skipped: PostgreSQL is not installed (Debian: postgresql)"
    exit 77
  fi
  PG_SOCKET_DIR=$RUN/pg
  mkdir -p "$PG_SOCKET_DIR"
  if [[ $(id -u) == 0 ]]; then
    chown nobody "$PG_SOCKET_DIR"
    chmod o+x "$RUN"
    pg_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  "${pg_as[@]}" "$pgbin/initdb" -D "$PG_SOCKET_DIR/data" -A trust -U kv --no-sync >"$RUN/initdb.log" 2>&1 ||
    fail "initdb: $(tail -3 "$RUN/initdb.log")"
  "${pg_as[@]}" "$pgbin/postgres" -D "$PG_SOCKET_DIR/data" -k "$PG_SOCKET_DIR" -c listen_addresses='' -c fsync=off \
    >>"$RUN/postgres.log" 2>&1 &
  PG_PID=$!
  PIDS+=("$PG_PID")
  wait_for "PostgreSQL" 20 "$pgbin/pg_isready" -q -h "$PG_SOCKET_DIR"
}

# The controller's connection string for a home, written to its
# controller.conf.
use_test_postgres() { echo "postgresql=host=$PG_SOCKET_DIR user=kv dbname=postgres" >"$1/controller.conf"; }

# psql_value SQL : one value from the test's server.
psql_value() { "$pgbin/psql" -h "$PG_SOCKET_DIR" -U kv -d postgres -XAtqc "$1"; }

# Networks and members as the services show them; nwid is the network's.
net_field() { "$CLI" "-D$1" listnetworks | awk -v n="$nwid" -v f="$2" '$3 == n {print $f}'; }
configured_with() { [[ $(net_field "$1" 9) == "$2" ]] && [[ $(net_field "$1" 6) =~ ^(OK|PORT_ERROR)$ ]]; }
asked() { "$CLI" "-D$1" controller member "$nwid" "$2" 2>/dev/null | grep -q "^200 controller member $2 unauthorized "; }

# start_controller_network NAME POOL : a root, a controller (home ctl, its
# state in the test's server) with a private network NAME and a pool whose
# first address is POOL's .1, member a authorised and configured, member b
# waiting. Sets root_port, ctl, ctl_pid, a, b, a_pid, b_pid, a_address,
# b_address and nwid; ports root_port + 4 on are free for the test.
start_controller_network() {
  local name=$1 pool=$2 h out
  root_port=$(random_port)
  make_world "$RUN" "$root_port"
  start_service "$RUN/root0" "$root_port"
  ctl=$(new_home ctl)
  a=$(new_home a)
  b=$(new_home b)
  use_test_postgres "$ctl"
  "$BUILDER" genid "$ctl/identity.secret" "$ctl/identity.public" >/dev/null
  start_service "$ctl" $((root_port + 1)); ctl_pid=$LAST_PID
  start_service "$a" $((root_port + 2)); a_pid=$LAST_PID
  start_service "$b" $((root_port + 3)); b_pid=$LAST_PID
  for h in "$ctl:$ctl_pid" "$a:$a_pid" "$b:$b_pid"; do wait_serving "${h%%:*}" "${h##*:}"; done
  for h in "$ctl" "$a" "$b"; do wait_online "$h"; done
  [[ ! -e $ctl/controller.db ]] || fail "the controller kept its state in SQLite"
  a_address=$(address_of "$a")
  b_address=$(address_of "$b")
  out=$("$CLI" "-D$ctl" controller create "name=$name" "ipPools=$pool") || fail "create: $out"
  nwid=$(awk '{print $4}' <<<"$out")
  for h in "$a" "$b"; do "$CLI" "-D$h" join "$nwid" >/dev/null || fail "join"; done
  wait_for "a's request" 30 asked "$ctl" "$a_address"
  wait_for "b's request" 30 asked "$ctl" "$b_address"
  "$CLI" "-D$ctl" controller authorize "$nwid" "$a_address" >/dev/null || fail "authorize a"
  wait_for "a configured" 15 configured_with "$a" "${pool%.*}.1/${pool#*/}"
}
