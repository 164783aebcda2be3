#!/usr/bin/env bash
# Runs a command in a mount namespace of its own whose /tmp is a fresh tmpfs,
# so that services on one machine do not share what they put in /tmp (each
# network's RPC socket). KEEP names the directories that stay reachable at
# their own paths, joined by ":" (the test's files, and the build and the
# source tree when they are checked out under /tmp); those outside /tmp are
# not hidden and need nothing. The command takes this process's place: the
# caller's $! is its pid, and `nsenter -t PID -m` reaches the same /tmp.
#
#   scripts/private-tmp.sh KEEP[:KEEP...] COMMAND [ARG...]     (needs root)
set -eu
keep=${1:?usage: private-tmp.sh KEEP[:KEEP...] COMMAND [ARG...]}
shift
# Mounting over /tmp hides what is under it; a descriptor opened on each
# directory before still reaches it, and binding /proc/self/fd/N (not
# canonicalised into the new, empty path) brings it back at its own path.
exec unshare --mount --propagation private bash -c '
  set -eu
  IFS=: read -r -a dirs <<<"$1"
  shift
  fds=() paths=()
  for d in "${dirs[@]}"; do
    [[ -n $d ]] || continue
    d=$(cd "$d" && pwd -P)
    [[ $d == /tmp/* ]] || continue
    exec {fd}<"$d"
    fds+=("$fd")
    paths+=("$d")
  done
  mount -t tmpfs -o mode=1777,size=256m kvtmp /tmp
  for i in "${!fds[@]}"; do
    mkdir -p "${paths[i]}"
    mount --no-canonicalize --bind "/proc/self/fd/${fds[i]}" "${paths[i]}"
    eval "exec ${fds[i]}<&-"
  done
  cd /
  exec "$@"' \
  bash "$keep" "$@"
