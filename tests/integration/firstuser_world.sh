#!/usr/bin/env bash
# The README's private deployment, step by step: a signing key, two roots
# and a leaf, a World made with the World tool and put into each home, no
# rebuild. The leaf goes ONLINE through the roots and lists both.
source "$(dirname "$0")/common.bash"
IDTOOL=$BIN/kelvorin-idtool

port=$(random_port)
"$BUILDER" genid "$RUN/signer.secret" "$RUN/signer.public" >/dev/null
for r in rootA rootB; do
  mkdir -p "$RUN/$r"
  "$IDTOOL" generate "$RUN/$r/identity.secret" "$RUN/$r/identity.public" >/dev/null
done
"$BUILDER" make --out "$RUN/world" --signer "$RUN/signer.secret" \
  --root "$RUN/rootA/identity.public" "127.0.0.1/$port" \
  --root "$RUN/rootB/identity.public" "127.0.0.1/$((port + 1))" >"$RUN/make.log" ||
  fail "make: $(cat "$RUN/make.log")"
world_id=$("$BUILDER" show "$RUN/world" | awk '$1 == "id" { print $2 }')
[[ $world_id =~ ^[0-9a-f]{16}$ && $world_id != 0000000000000000 ]] || fail "World id: $world_id"

mkdir -p "$RUN/leaf"
for h in rootA rootB leaf; do cp "$RUN/world" "$RUN/$h/world"; done
start_service "$RUN/rootA" "$port"
a=$LAST_PID
start_service "$RUN/rootB" $((port + 1))
b=$LAST_PID
start_service "$RUN/leaf" $((port + 2))
leaf=$LAST_PID
for p in "rootA $a" "rootB $b" "leaf $leaf"; do
  set -- $p
  wait_serving "$RUN/$1" "$2"
done
wait_online "$RUN/leaf"

status_json=$("$CLI" "-D$RUN/leaf" /status)
# Bash arithmetic is signed 64-bit; the JSON prints the id unsigned.
world_decimal=$(printf '%u' "$((16#$world_id))")
[[ $status_json == *"\"worldId\": $world_decimal,"* ]] || fail "leaf is not on World $world_id: $status_json"
peers=$("$CLI" "-D$RUN/leaf" listpeers)
for r in rootA rootB; do
  grep -qE "^200 listpeers $(cat "$RUN/$r/identity.public" | cut -c1-10) .* ROOT$" <<<"$peers" ||
    fail "leaf does not list $r as a root: $peers"
done
for h in rootA rootB leaf; do check_log_clean "$RUN/$h.log"; done
note "two roots and a leaf on World $world_id"
