#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: scripts/test.sh [DIR [cmake arguments]]
# A test that skips (no TURN server could start, no outbound IPv4 address) is
# listed; when CI is set, a skip fails the run, since a skipped test checked
# nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-build}
shift || true
bash "$here/setup.sh"
bash "$here/build.sh" "$dir" "$@"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
ctest --test-dir "$dir" --output-on-failure -j"$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))" \
  2>&1 | tee "$log" || status=$?

# ctest's closing list names each test that did not run and why.
skipped=$(grep -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" |
  sed -E 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/' || true)
if [ -n "$skipped" ]; then
  count=$(printf '%s\n' "$skipped" | wc -l)
  echo "Skipped tests ($count):"
  printf '  %s\n' $skipped
  case "${CI:-}" in
    "" | false | 0) ;;
    *)
      echo "test.sh: $count tests skipped under CI; every test must run here" >&2
      [ "$status" -ne 0 ] || status=1
      ;;
  esac
fi
exit "$status"
