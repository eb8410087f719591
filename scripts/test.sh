#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: scripts/test.sh [DIR [cmake arguments]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-build}
shift || true
bash "$here/setup.sh"
bash "$here/build.sh" "$dir" "$@"
ctest --test-dir "$dir" --output-on-failure -j"$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))"
