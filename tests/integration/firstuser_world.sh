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

# Mistakes with the World tool: each row a command, its status, a text of
# its standard error; none may change the World made above.
cp "$RUN/world" "$RUN/world.before"
world_row() {
  local label=$1 want_status=$2 want_text=$3; shift 3
  local status=0
  "$BUILDER" "$@" >"$RUN/row.out" 2>"$RUN/row.err" </dev/null || status=$?
  ((status == want_status)) || fail "$label: status $status, not $want_status: $(cat "$RUN/row.err")"
  grep -qF -- "$want_text" "$RUN/row.err" || fail "$label: no \"$want_text\" in: $(cat "$RUN/row.err")"
  cmp -s "$RUN/world" "$RUN/world.before" || fail "$label: the World was changed"
}
rootA=(--root "$RUN/rootA/identity.public")
world_row "make over a World of another id" 1 \
  "$RUN/world holds World $world_id; making World 0000000000000005 would replace it" \
  make --out "$RUN/world" --signer "$RUN/signer.secret" --id 5 "${rootA[@]}" "127.0.0.1/$port"
world_row "make over a World with a random id" 1 "$RUN/world holds World $world_id" \
  make --out "$RUN/world" --signer "$RUN/signer.secret" "${rootA[@]}" "127.0.0.1/$port"
world_row "endpoint without a port" 1 "endpoint 127.0.0.1 in \"127.0.0.1\" has no port; write it as 127.0.0.1/9993" \
  make --out "$RUN/world2" --signer "$RUN/signer.secret" "${rootA[@]}" 127.0.0.1
world_row "endpoint with port 0" 1 "has no port" \
  make --out "$RUN/world2" --signer "$RUN/signer.secret" "${rootA[@]}" "127.0.0.1/$port,::1/0"
world_row "endpoint that is no address" 1 "bad endpoint: $(printf 'r\xc3\xb6\xc3\xb6t')" \
  make --out "$RUN/world2" --signer "$RUN/signer.secret" "${rootA[@]}" "$(printf 'r\xc3\xb6\xc3\xb6t')"
world_row "unknown option" 1 "unknown option --ot" \
  make --ot "$RUN/world2" --signer "$RUN/signer.secret" "${rootA[@]}" "127.0.0.1/$port"
world_row "id 0" 1 "a World id must not be 0" \
  make --out "$RUN/world2" --id 0 --signer "$RUN/signer.secret" "${rootA[@]}" "127.0.0.1/$port"
world_row "id not a number" 1 "bad id: 12 34" \
  make --out "$RUN/world2" --id "12 34" --signer "$RUN/signer.secret" "${rootA[@]}" "127.0.0.1/$port"
world_row "option without its value" 1 "--signer needs a value" make --out "$RUN/world2" --signer
world_row "unknown command" 1 "unknown command mak" mak --out "$RUN/world2"
[[ ! -e $RUN/world2 ]] || fail "a refused make wrote $RUN/world2"
# Asked for, both are done.
"$BUILDER" make --out "$RUN/world2" --signer "$RUN/signer.secret" "${rootA[@]}" 127.0.0.1 --force >/dev/null ||
  fail "make --force with an endpoint without a port"
cp "$RUN/world" "$RUN/world3"
"$BUILDER" make --out "$RUN/world3" --id 5 --signer "$RUN/signer.secret" "${rootA[@]}" "127.0.0.1/$port" --force \
  >/dev/null || fail "make --force over another World"
[[ $("$BUILDER" show "$RUN/world3" | awk '$1 == "id" { print $2 }') == 0000000000000005 ]] ||
  fail "--force did not replace the World"

mkdir -p "$RUN/leaf"
for h in rootA rootB leaf; do cp "$RUN/world" "$RUN/$h/world"; done
start_service "$RUN/rootA" "$port"
a=$LAST_PID
start_service "$RUN/rootB" $((port + 1))
b=$LAST_PID
# At info level the leaf says when it comes online.
KELVORIN_LOG_LEVEL=info start_service "$RUN/leaf" $((port + 2))
leaf=$LAST_PID
for p in "rootA $a" "rootB $b" "leaf $leaf"; do
  set -- $p
  wait_serving "$RUN/$1" "$2"
done
wait_online "$RUN/leaf"
deadline=$(( $(date +%s) + 10 ))
until grep -qxF "kelvorin-one: info: ONLINE: a root answered" "$RUN/leaf.log"; do
  (( $(date +%s) < deadline )) || fail "no ONLINE line in the leaf's log: $(cat "$RUN/leaf.log")"
  sleep 0.1
done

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
