#!/bin/sh
# Runs a command in a mount namespace of its own whose /tmp is a fresh tmpfs,
# so that services on one machine do not share what they put in /tmp (each
# network's RPC socket). KEEP, a directory under /tmp, stays reachable at its
# own path. The command takes this process's place: the caller's $! is its
# pid, and `nsenter -t PID -m` reaches the same /tmp.
#
#   scripts/private-tmp.sh KEEP COMMAND [ARG...]     (needs root)
set -eu
keep=${1:?usage: private-tmp.sh KEEP COMMAND [ARG...]}
shift
# Mounting over /tmp hides KEEP; the shell's working directory still holds
# it, and --no-canonicalize makes mount use that rather than the new path.
exec unshare --mount --propagation private sh -c '
  cd "$1" && mount -t tmpfs -o mode=1777,size=256m kvtmp /tmp &&
  mkdir -p "$1" && mount --no-canonicalize --bind . "$1" && cd / && shift && exec "$@"' \
  sh "$keep" "$@"
