#!/usr/bin/env bash
# The .deb as a new user meets it: its dependencies resolve on this machine
# (apt-get's simulation, nothing installed), lintian finds no error or
# warning, and installed into a throw-away root (dpkg --root) it holds
# stripped programs, the intercept library where the launcher finds it,
# the state directory with mode 0700 and a unit systemd accepts. Then the
# README's stories with the installed tools only: a signing key, two roots
# and a leaf from a World made with kelvorin-world; a private network made
# on one node, joined by two, authorised; and (as root, each service in a
# /tmp of its own) a file fetched with curl under `kelvorin-cli run` from a
# web server under the launcher on the other member.
source "$(dirname "$0")/common.bash"
if [[ $(id -u) != 0 ]] || ! command -v cpack >/dev/null || ! command -v dpkg >/dev/null; then
  echo "$TEST_NAME: skipped: needs root, cpack and dpkg"
  exit 77
fi
need curl python3 readelf

(cd "$BIN" && cpack -G DEB -B "$RUN/pkg" >"$RUN/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$RUN/cpack.log")"
deb=$(ls "$RUN"/pkg/*.deb)

# Every library it needs, the one it loads at run time included.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in liblwip0 libsqlite3-0 liblz4-1 libhttp-parser2.9 libjsonparser1.1 libstdc++6 libc6; do
  [[ ", $depends" == *", $lib"[\ ,]* || ", $depends" == *", $lib" ]] || fail "Depends lacks $lib: $depends"
done
if command -v apt-get >/dev/null; then
  apt-get install -s "$deb" >"$RUN/apt.log" 2>&1 || fail "apt-get cannot install it: $(tail -5 "$RUN/apt.log")"
  grep -q '^Inst kelvorin-one ' "$RUN/apt.log" || fail "apt-get would not install it: $(tail -5 "$RUN/apt.log")"
fi
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$RUN/lintian.log" 2>&1 || true
  ! grep -E '^[EW]: ' "$RUN/lintian.log" || fail "lintian: $(grep -E '^[EW]: ' "$RUN/lintian.log")"
else
  note "lintian not installed (Debian package lintian): not run"
fi

root=$RUN/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --log=/dev/null -i "$deb" >"$RUN/dpkg.log" 2>&1 ||
  fail "dpkg: $(tail -5 "$RUN/dpkg.log")"
usr=$root/usr
[[ $(stat -c %a "$root/var/lib/kelvorin-one") == 700 ]] || fail "state directory mode $(stat -c %a "$root/var/lib/kelvorin-one")"
library=
for f in "$usr"/lib/*/kelvorin-one/libkelvorin-intercept.so "$usr"/lib/kelvorin-one/libkelvorin-intercept.so; do
  [[ -f $f ]] && library=$f
done
[[ -n $library ]] || fail "no intercept library in a library directory: $(dpkg-deb -c "$deb" | grep intercept)"
[[ ! -e $usr/bin/libkelvorin-intercept.so ]] || fail "the intercept library is in bin/"
for f in "$usr/bin/kelvorin-one" "$usr/bin/kelvorin-world" "$library"; do
  ! readelf -S "$f" | grep -q '\.debug_info' || fail "$f is not stripped"
done
if command -v systemd-analyze >/dev/null; then
  sed "s#^ExecStart=/usr/bin/#ExecStart=$usr/bin/#" "$usr/lib/systemd/system/kelvorin-one.service" \
    >"$RUN/kelvorin-one.service"
  MANPATH=$usr/share/man systemd-analyze verify "$RUN/kelvorin-one.service" >"$RUN/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$RUN/verify.log")"
  [[ ! -s $RUN/verify.log ]] || fail "systemd-analyze verify warns: $(cat "$RUN/verify.log")"
fi

# From here on only the installed tools.
EXE=$usr/bin/kelvorin-one CLI=$usr/bin/kelvorin-cli BIN=$usr/bin
IDTOOL=$usr/bin/kelvorin-idtool WORLD=$usr/bin/kelvorin-world
work=$RUN/story
mkdir -p "$work"
port=$(random_port)

# Running your own roots, steps 1 to 5.
"$WORLD" genid "$work/signer.secret" "$work/signer.public" >/dev/null || fail "genid"
for r in rootA rootB; do
  mkdir -p "$RUN/$r"
  "$IDTOOL" generate "$RUN/$r/identity.secret" "$RUN/$r/identity.public" >/dev/null || fail "generate $r"
  cp "$RUN/$r/identity.public" "$work/$r.public"
done
"$WORLD" make --out "$work/world" --signer "$work/signer.secret" \
  --root "$work/rootA.public" "127.0.0.1/$port" --root "$work/rootB.public" "127.0.0.1/$((port + 1))" \
  >"$RUN/make.log" || fail "make: $(cat "$RUN/make.log")"
"$WORLD" show "$work/world" | grep -q '^self-signed yes$' || fail "show: $("$WORLD" show "$work/world")"
homes=("$RUN/rootA" "$RUN/rootB" "$(new_home leaf)" "$(new_home member)")
pids=()
for i in 0 1 2 3; do
  cp "$work/world" "${homes[i]}/world"
  start_service "${homes[i]}" $((port + i))
  pids[i]=$LAST_PID
done
for i in 0 1 2 3; do wait_serving "${homes[i]}" "${pids[i]}"; done
leaf=${homes[2]} member=${homes[3]}
wait_online "$leaf"
wait_online "$member"
peers=$("$CLI" "-D$leaf" listpeers)
for r in rootA rootB; do
  grep -qE "^200 listpeers $(cut -c1-10 "$work/$r.public") .* ROOT$" <<<"$peers" || fail "leaf lacks $r: $peers"
done

# Private networks: the controller is root A's node; the leaf and the
# member join, are authorised, and get addresses from the pool.
out=$("$CLI" "-D$RUN/rootA" controller create name=office ipPools=10.147.0.0/24) || fail "create: $out"
nwid=$(awk '{print $4}' <<<"$out")
[[ $out == "200 controller create $nwid office PRIVATE 0 0 "* ]] || fail "create: $out"
for h in "$leaf" "$member"; do "$CLI" "-D$h" join "$nwid" >/dev/null || fail "join $h"; done
net_field() { "$CLI" "-D$1" listnetworks 2>/dev/null | awk -v n="$nwid" -v f="$2" '$3 == n {print $f}'; }
for h in "$leaf" "$member"; do
  a=$(address_of "$h")
  limit=$(( $(date +%s) + 30 ))
  until "$CLI" "-D$RUN/rootA" controller authorize "$nwid" "$a" >"$RUN/auth.out" 2>&1; do
    (( $(date +%s) < limit )) || fail "authorize $a: $(cat "$RUN/auth.out")"
    sleep 0.25
  done
done
for h in "$leaf" "$member"; do
  limit=$(( $(date +%s) + 30 ))
  until [[ $(net_field "$h" 9) == 10.147.0.*/24 ]]; do
    (( $(date +%s) < limit )) || fail "$h not configured: $("$CLI" "-D$h" listnetworks 2>&1)"
    sleep 0.25
  done
done
leaf_ip=$(net_field "$leaf" 9); leaf_ip=${leaf_ip%/*}
member_ip=$(net_field "$member" 9); member_ip=${member_ip%/*}
note "private network $nwid: leaf $leaf_ip, member $member_ip"

if ((PRIVATE_TMP)); then
  beside() { local pid=$1; shift; nsenter -t "$pid" -m -- "$@"; }
  for i in 2 3; do
    limit=$(( $(date +%s) + 30 ))
    until [[ $(net_field "${homes[i]}" 6) == OK ]]; do
      (( $(date +%s) < limit )) || fail "port not up: $("$CLI" "-D${homes[i]}" listnetworks 2>&1)"
      sleep 0.25
    done
  done
  mkdir -p "$RUN/www"
  head -c $((1 << 20)) /dev/urandom >"$RUN/www/file"
  beside "${pids[3]}" "$CLI" "-D$member" run "$nwid" python3 -m http.server --bind "$member_ip" \
    --directory "$RUN/www" 8000 >"$RUN/http.log" 2>&1 &
  PIDS+=("$!")
  limit=$(( $(date +%s) + 30 ))
  until beside "${pids[2]}" "$CLI" "-D$leaf" run "$nwid" curl -sf -o "$RUN/fetched" --max-time 10 \
      "http://$member_ip:8000/file" 2>"$RUN/curl.log"; do
    (( $(date +%s) < limit )) || fail "curl under run: $(cat "$RUN/curl.log") / $(cat "$RUN/http.log")"
    sleep 0.5
  done
  cmp -s "$RUN/www/file" "$RUN/fetched" || fail "the fetched file differs"
  note "1 MiB fetched over the network with the installed launcher and library"
fi
note "the package installs, and the README's stories work with what it installed"
