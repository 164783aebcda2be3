#!/bin/sh
# Runs a command in a mount namespace of its own whose /tmp is a fresh tmpfs,
# so that services on one machine do not share what they put in /tmp (each
# network's RPC socket). KEEP, directories (one, or several joined by ":")
# under /tmp such as the run's directory and a build directory, stay
# reachable at their own paths. The command takes this process's place: the
# caller's $! is its pid, and `nsenter -t PID -m` reaches the same /tmp.
#
#   scripts/private-tmp.sh KEEP[:KEEP...] COMMAND [ARG...]     (needs root)
set -eu
keep=${1:?usage: private-tmp.sh KEEP[:KEEP...] COMMAND [ARG...]}
shift
# Mounting over /tmp hides the KEEP directories; descriptor 3, opened on the
# old /tmp before, still leads to them, and --no-canonicalize makes mount
# take that path as it is.
exec unshare --mount --propagation private sh -c '
  IFS=:; dirs=""
  for k in $1; do dirs="$dirs${dirs:+:}$(realpath -m -- "$k")"; done
  shift
  exec 3</tmp
  mount -t tmpfs -o mode=1777,size=256m kvtmp /tmp
  for k in $dirs; do
    case $k in /tmp/?*) ;; *) continue ;; esac
    mkdir -p "$k"
    mount --no-canonicalize --bind "/proc/self/fd/3/${k#/tmp/}" "$k"
  done
  unset IFS
  exec 3<&-
  cd / && exec "$@"' \
  sh "$keep" "$@"
