#!/usr/bin/env bash
# Two services with one controller identity and one PostgreSQL database (a
# throw-away server of this test, on a Unix socket only): the second stands
# by, serving nothing, while the first holds the controller lease. The
# active one is killed with -9: the standby takes the lease, comes online
# and answers for the controller's address with everything the first one
# acknowledged (an authorised member, one still waiting); the member that
# was talking to the killed process renews with it within 15 s; changes go
# through it and a new member is configured by it. Skipped (77) without
# PostgreSQL.
source "$(dirname "$0")/common.bash"

pgbin=$(dirname "$(readlink -f "$(command -v initdb 2>/dev/null || echo /nonexistent)")")
[[ -x $pgbin/initdb ]] || pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [[ -z $pgbin || ! -x $pgbin/initdb || ! -x $pgbin/postgres ]]; then
  note "skipped: PostgreSQL is not installed (Debian: postgresql)"
  exit 77
fi
mkdir -p "$RUN/pg"
as=()
if [[ $(id -u) == 0 ]]; then  # initdb refuses root
  chown nobody "$RUN/pg"
  chmod o+x "$RUN"
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as[@]}" "$pgbin/initdb" -D "$RUN/pg/data" -A trust -U kv --no-sync >"$RUN/initdb.log" 2>&1 ||
  fail "initdb: $(tail -3 "$RUN/initdb.log")"
"${as[@]}" "$pgbin/postgres" -D "$RUN/pg/data" -k "$RUN/pg" -c listen_addresses='' -c fsync=off \
  >"$RUN/postgres.log" 2>&1 &
PIDS+=($!)
# wait_for WHAT SECONDS COMMAND... : polls until the command succeeds.
wait_for() {
  local what=$1 limit=$(( $(date +%s) + $2 )); shift 2
  until "$@"; do
    (( $(date +%s) < limit )) || fail "timed out waiting for $what"
    sleep 0.1
  done
}
wait_for "PostgreSQL" 20 "$pgbin/pg_isready" -q -h "$RUN/pg"

root_port=$(random_port)
make_world "$RUN" "$root_port"
start_service "$RUN/root0" "$root_port"
ctl=$(new_home ctl)
standby=$(new_home standby)
a=$(new_home a)
b=$(new_home b)
for h in "$ctl" "$standby"; do echo "postgresql=host=$RUN/pg user=kv dbname=postgres" >"$h/controller.conf"; done
"$BUILDER" genid "$ctl/identity.secret" "$ctl/identity.public" >/dev/null
cp "$ctl/identity.secret" "$ctl/identity.public" "$standby/"
start_service "$ctl" $((root_port + 1)); ctl_pid=$LAST_PID
start_service "$a" $((root_port + 2)); a_pid=$LAST_PID
start_service "$b" $((root_port + 3)); b_pid=$LAST_PID
for h in "$ctl:$ctl_pid" "$a:$a_pid" "$b:$b_pid"; do wait_serving "${h%%:*}" "${h##*:}"; done
for h in "$ctl" "$a" "$b"; do wait_online "$h"; done
[[ ! -e $ctl/controller.db ]] || fail "the controller kept its state in SQLite"
a_address=$(address_of "$a")
b_address=$(address_of "$b")
out=$("$CLI" "-D$ctl" controller create name=standby-net ipPools=10.78.0.0/24) || fail "create: $out"
nwid=$(awk '{print $4}' <<<"$out")

net_field() { "$CLI" "-D$1" listnetworks | awk -v n="$nwid" -v f="$2" '$3 == n {print $f}'; }
configured_with() { [[ $(net_field "$1" 9) == "$2" ]] && [[ $(net_field "$1" 6) =~ ^(OK|PORT_ERROR)$ ]]; }
asked() { "$CLI" "-D$1" controller member "$nwid" "$2" 2>/dev/null | grep -q "^200 controller member $2 unauthorized "; }
for h in "$a" "$b"; do "$CLI" "-D$h" join "$nwid" >/dev/null || fail "join"; done
wait_for "a's request" 30 asked "$ctl" "$a_address"
wait_for "b's request" 30 asked "$ctl" "$b_address"
"$CLI" "-D$ctl" controller authorize "$nwid" "$a_address" >/dev/null || fail "authorize a"
wait_for "a configured" 15 configured_with "$a" 10.78.0.1/24

# The standby serves nothing while the lease is held.
start_service "$standby" $((root_port + 4)); standby_pid=$LAST_PID
wait_for "the standby standing by" 15 grep -q "standing by" "$standby.log"
sleep 2
kill -0 "$standby_pid" || fail "the standby ended: $(tail -3 "$standby.log")"
if timeout 2 "$CLI" "-D$standby" info >/dev/null 2>&1; then fail "the standby answered while the lease was held"; fi

killed_ms=$(( $(date +%s%N) / 1000000 ))
kill9_service "$ctl_pid"
wait_for "the standby taking the lease" 15 grep -q "controller lease taken" "$standby.log"
leased_ms=$(( $(date +%s%N) / 1000000 ))
wait_serving "$standby" "$standby_pid"
wait_online "$standby" 30
online_ms=$(( $(date +%s%N) / 1000000 ))

out=$("$CLI" "-D$standby" controller member "$nwid" "$a_address") || fail "a after the failover: $out"
[[ $out == "200 controller member $a_address authorized - 10.78.0.1/24 "* ]] || fail "a's authorisation lost: $out"
asked "$standby" "$b_address" || fail "b's request lost in the failover"
# A member that was talking to the killed process renews with the standby
# within 15 s of the kill: a new address given through the standby reaches
# it, though its own path to the old process has not aged out. (Its old
# address is then the lowest free one, b's and c's below.)
out=$("$CLI" "-D$standby" controller assign "$nwid" "$a_address" 10.78.0.9/24) || fail "assign a through the standby: $out"
wait_for "a renewing with the standby within 15 s of the kill" $(( 15 - ($(date +%s%N) / 1000000 - killed_ms) / 1000 )) \
  configured_with "$a" 10.78.0.9/24
renewed_ms=$(( $(date +%s%N) / 1000000 ))
# Changes go through the standby and are kept, and a member that joins now
# is answered by it.
out=$("$CLI" "-D$standby" controller authorize "$nwid" "$b_address") || fail "authorize b through the standby: $out"
[[ $out == "200 controller authorize $b_address authorized - 10.78.0.1/24 "* ]] || fail "authorize b: $out"
c=$(new_home c)
start_service "$c" $((root_port + 5)); c_pid=$LAST_PID
wait_serving "$c" "$c_pid"
wait_online "$c"
c_address=$(address_of "$c")
"$CLI" "-D$c" join "$nwid" >/dev/null || fail "c join"
wait_for "c's request at the standby" 30 asked "$standby" "$c_address"
"$CLI" "-D$standby" controller authorize "$nwid" "$c_address" >/dev/null || fail "authorize c"
wait_for "c configured by the standby" 30 configured_with "$c" 10.78.0.2/24
answered_ms=$(( $(date +%s%N) / 1000000 ))

for h in "$standby" "$a" "$b" "$c"; do check_log_clean "$h.log"; done
note "failover after kill -9: lease taken in $((leased_ms - killed_ms)) ms, ONLINE in $((online_ms - killed_ms)) ms; an existing member renewed $((renewed_ms - killed_ms)) ms after the kill; a new member configured by the standby $((answered_ms - killed_ms)) ms after the kill"
note "ok"
