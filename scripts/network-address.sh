#!/usr/bin/env bash
# Waits until a service's port on a joined network is up and prints the
# service's IPv4 address on it (without the netmask) and the port's name.
#
#   scripts/network-address.sh CLI HOME NWID [SECONDS (30)]
#
# Fails with the network's listing line, if any, when the port is not up in
# time (status other than OK, or no IPv4 address).
set -euo pipefail
cli=${1:?usage: network-address.sh CLI HOME NWID [SECONDS]}
home=${2:?}
nwid=${3:?}
limit=$(( $(date +%s) + ${4:-30} ))
while :; do
  line=$("$cli" "-D$home" listnetworks | grep "^200 listnetworks $nwid " || true)
  read -r _ _ _ _ _ status _ dev ips <<<"$line"
  addr=$(tr ',' '\n' <<<"${ips:-}" | grep -E '^10\.' | head -1 | cut -d/ -f1 || true)
  if [[ ${status:-} == OK && -n $addr ]]; then
    echo "$addr $dev"
    exit 0
  fi
  if (( $(date +%s) >= limit )); then
    echo "port on $nwid not up: ${line:-not joined}" >&2
    exit 1
  fi
  sleep 0.25
done
