#!/usr/bin/env bash
# Garbage or unreadable files in the home directory: the service either
# starts and repairs what it owns, or stops with a clear message and status 1.
source "$(dirname "$0")/common.bash"

root_port=$(random_port)
make_world "$RUN" "$root_port"
port=$((root_port + 1))
garbage() { head -c "$2" /dev/urandom >"$1"; }

# starts_with NAME SETUP... : the service starts, answers and stops cleanly.
starts_with() {
  local name=$1; shift
  local home
  home=$(new_home "$name")
  ( cd "$home" && eval "$*" )
  start_service "$home" "$port"
  local pid=$LAST_PID
  wait_serving "$home" "$pid"
  LAST_HOME=$home
  stop_service "$pid"
  ((STOP_STATUS == 0)) || fail "$name: stop status $STOP_STATUS"
  check_log_clean "$home.log"
}

# fails_with NAME MESSAGE SETUP... : ends by itself with status 1 and MESSAGE.
fails_with() {
  local name=$1 message=$2; shift 2
  local home
  home=$(new_home "$name")
  ( cd "$home" && eval "$*" )
  local status=0
  timeout 20 "$EXE" -U "-p$port" "$home" >"$home.log" 2>&1 || status=$?
  ((status == 1)) || fail "$name: status $status, wanted 1: $(cat "$home.log")"
  grep -qF "fatal error: $message" "$home.log" || fail "$name: message was: $(cat "$home.log")"
}

starts_with garbage-identity 'garbage identity.secret 300; printf "junk" >identity.public'
id=$(cat "$LAST_HOME/identity.secret")
[[ $id =~ ^[0-9a-f]{10}:0: ]] || fail "garbage identity.secret not replaced"
[[ $(cat "$LAST_HOME/identity.public") == "${id%:*}" ]] || fail "identity.public does not match the new secret"
[[ $(stat -c %a "$LAST_HOME/identity.secret") == 600 ]] || fail "new identity.secret not 0600"

starts_with empty-identity ': >identity.secret'
[[ -s $LAST_HOME/identity.secret ]] || fail "empty identity.secret not replaced"

starts_with garbage-world 'garbage world 900'
starts_with world-directory 'rm -f world; mkdir world'
starts_with garbage-peers 'garbage peers.save 5000'
[[ ! -e $LAST_HOME/peers.save || -s $LAST_HOME/peers.save ]] || fail "peers.save"
starts_with garbage-network 'mkdir networks.d; garbage networks.d/8056c2e21c000001.conf 700; garbage networks.d/junk 50'
starts_with garbage-iddb 'mkdir iddb.d; garbage iddb.d/0123456789 200'
starts_with token-with-newline 'printf "tok123\n" >authtoken.secret'
[[ $(od -An -c "$LAST_HOME/authtoken.secret" | tr -d ' ') == 'tok123\n' ]] || fail "token file rewritten"
starts_with port-file-garbage 'garbage kelvorin-one.port 40; garbage kelvorin-one.pid 40'
[[ $(cat "$LAST_HOME/kelvorin-one.port") == "$port" ]] || fail "port file not rewritten"
starts_with ui-garbage 'mkdir ui; garbage ui/index.html 100'

fails_with token-directory "authtoken.secret could not be written" 'mkdir authtoken.secret'
fails_with identity-directory "identity.secret could not be read: Is a directory" 'mkdir identity.secret'
fails_with identity-public-directory "unable to write identity.public" 'mkdir identity.public'
note "passed"
