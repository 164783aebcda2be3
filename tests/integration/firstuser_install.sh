#!/usr/bin/env bash
# Installing into a DESTDIR gives every entry point, the man pages, the
# unit and the completion; the unit passes systemd's own check and the man
# pages render without warnings; an install that cannot write fails.
source "$(dirname "$0")/common.bash"

dest=$RUN/dest
DESTDIR=$dest cmake --install "$BIN" --prefix /usr >"$RUN/install.log" 2>&1 ||
  fail "install failed: $(tail -5 "$RUN/install.log")"
usr=$dest/usr
for f in bin/kelvorin-one bin/kelvorin-world share/man/man8/kelvorin-one.8.gz share/man/man1/kelvorin-cli.1.gz \
  share/man/man1/kelvorin-idtool.1.gz share/man/man1/kelvorin-world.1.gz lib/systemd/system/kelvorin-one.service \
  share/bash-completion/completions/kelvorin-cli share/doc/kelvorin-one/copyright; do
  [[ -f $usr/$f ]] || fail "not installed: $f"
done
for alias in kelvorin-cli kelvorin-idtool; do
  [[ -L $usr/bin/$alias && $(readlink "$usr/bin/$alias") == kelvorin-one ]] || fail "$alias is not a link to kelvorin-one"
done

# The installed entries work under their own names.
[[ $("$usr/bin/kelvorin-cli" -v) == 1.1.0 ]] || fail "installed kelvorin-cli"
[[ $("$usr/bin/kelvorin-idtool" generate | wc -c) == 270 ]] || fail "installed kelvorin-idtool"
"$usr/bin/kelvorin-world" help | grep -q "^Usage: .*kelvorin-world <command>" || fail "installed kelvorin-world"
grep -q "^ExecStart=/usr/bin/kelvorin-one /var/lib/kelvorin-one$" "$usr/lib/systemd/system/kelvorin-one.service" ||
  fail "unit does not name the installed executable"

# Installing again over the first install works (links are replaced).
DESTDIR=$dest cmake --install "$BIN" --prefix /usr >"$RUN/install2.log" 2>&1 || fail "second install failed"

# Nowhere to install: the install must fail, not report success.
touch "$RUN/plainfile"
status=0
DESTDIR=$RUN/plainfile/dest cmake --install "$BIN" --prefix /usr >"$RUN/bad.log" 2>&1 || status=$?
((status != 0)) || fail "an install into an unwritable place reported success"

if command -v systemd-analyze >/dev/null; then
  # Checked against the files just installed: the executable and man pages.
  sed "s#^ExecStart=/usr/bin/#ExecStart=$usr/bin/#" "$usr/lib/systemd/system/kelvorin-one.service" \
    >"$RUN/kelvorin-one.service"
  MANPATH=$usr/share/man systemd-analyze verify "$RUN/kelvorin-one.service" >"$RUN/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$RUN/verify.log")"
  [[ ! -s $RUN/verify.log ]] || fail "systemd-analyze verify warns: $(cat "$RUN/verify.log")"
else
  note "skipped the unit check: systemd-analyze not installed (Debian package systemd)"
fi

if command -v man >/dev/null; then
  for page in "$usr"/share/man/man*/*; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
  done
else
  note "skipped the man page check: man not installed (Debian package man-db)"
fi

# The completion offers the commands, the controller's commands and keys,
# the words of ui, proxy and forward (a forward's rule words only where a
# rule begins), reads past a switch whose value is the next word, and
# leaves a program's switches under run to the program.
while IFS='|' read -r line want; do
  words=$(bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kelvorin_cli
    echo "${COMPREPLY[*]}"' _ "$usr/share/bash-completion/completions/kelvorin-cli" $line)
  [[ $words == "$want" ]] || fail "completion of \"$line\": \"$words\", not \"$want\""
done <<'ROWS'
kelvorin-cli li|listpeers listnetworks
kelvorin-cli r|run
kelvorin-cli co|controller
kelvorin-cli -D /nowhere co|controller
kelvorin-cli -p 9993 -T tok li|listpeers listnetworks
kelvorin-cli controller au|authorize
kelvorin-cli controller set 8056c2e21c000001 ro|routes=
kelvorin-cli -j|-j
kelvorin-cli u|ui
kelvorin-cli p|proxy
kelvorin-cli -p 9993 f|forward
kelvorin-cli ui o|open
kelvorin-cli ui open o|
kelvorin-cli proxy 8056c2e21c000001 --|--max-connections --users
kelvorin-cli forward 8056c2e21c000001 --|--max-connections
kelvorin-cli proxy 8056c2e21c000001 p|
kelvorin-cli forward 8056c2e21c000001 p|publish
kelvorin-cli forward 8056c2e21c000001 publish r|
kelvorin-cli forward 8056c2e21c000001 publish 8080 r|
kelvorin-cli forward 8056c2e21c000001 --max-connections 9 publish 8080 8000 r|reach
kelvorin-cli forward 8056c2e21c000001 reach 10.1.2.3:5432 5432 publish 80 80 p|publish
kelvorin-cli run 8056c2e21c000001 curl -j|
ROWS

# The package installs the same files and no maintainer script, so it
# starts and enables nothing.
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$BIN" && cpack -G DEB -B "$RUN/pkg" >"$RUN/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$RUN/cpack.log")"
  deb=$(ls "$RUN"/pkg/*.deb)
  contents=$(dpkg-deb -c "$deb")
  grep -qF "./usr/lib/systemd/system/kelvorin-one.service" <<<"$contents" || fail "package lacks the unit"
  grep -qF "./usr/bin/kelvorin-cli -> kelvorin-one" <<<"$contents" || fail "package lacks kelvorin-cli"
  dpkg-deb -e "$deb" "$RUN/control"
  for script in preinst postinst prerm postrm; do
    [[ ! -e $RUN/control/$script ]] || fail "package has a $script script"
  done
else
  note "skipped the package check: cpack or dpkg-deb not installed"
fi
note "installed and checked"
