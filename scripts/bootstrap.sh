#!/usr/bin/env bash
# Set up a fresh Debian machine and run the project.
#   scripts/bootstrap.sh main   install what is missing, build, run the main job
#   scripts/bootstrap.sh test   install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-main}
build_dir=${KV_BUILD_DIR:-build}

packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  liblz4-dev libhttp-parser-dev libjsonparser-dev libsodium-dev libssl-dev iproute2
  procps curl python3 iputils-ping systemd man-db libsqlite3-dev nftables
  netcat-openbsd iperf3 openssh-server openssh-client liblwip-dev liblwip0
  lintian golang-go chromium nodejs prometheus libpq-dev postgresql
  vde-switch vde-wirefilter dnsmasq-base bind9-dnsutils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm ships inside some builds of nodejs, in Debian's own package otherwise.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "installing: ${missing[*]}"
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir"

case "$mode" in
  main) exec scripts/main-job.sh "$build_dir" ;;
  test) cd "$build_dir" && exec ctest --output-on-failure -j"$(nproc)" ;;
  *) echo "usage: $0 main|test" >&2; exit 2 ;;
esac
