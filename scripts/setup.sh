#!/usr/bin/env bash
# Installs every Debian package that building, running and testing crossprobe need.
# Safe to run again: apt-get skips what is already installed.
#   scripts/setup.sh          the build, run and test packages
#   scripts/setup.sh --fuzz   those and clang with libFuzzer (scripts/fuzz.sh)
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev
  libtgowt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  coturn hyperfine nftables iproute2 openssl procps
)
# clang 14 with its sanitizer and libFuzzer runtimes, and the symbolizer for
# readable stack traces.
fuzz_packages=(clang-14 libclang-rt-14-dev llvm-14)

for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=("${fuzz_packages[@]}") ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Installing coturn starts a system-wide TURN server that nothing here uses
# (the tests start their own, on ports of their own): one that this run
# brought in is stopped again, and one the machine had before is left as it was.
if [[ " ${missing[*]} " == *" coturn "* ]] && command -v systemctl >/dev/null 2>&1 &&
  systemctl is-active --quiet coturn 2>/dev/null; then
  as_root systemctl stop coturn || true
fi
exit 0
