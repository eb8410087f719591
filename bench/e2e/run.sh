#!/usr/bin/env bash
# Times the whole end-to-end run (the orchestrator with its server, host and
# controller children, all three modes) and each mode inside it. Prints
# figures; asserts nothing.
#   bench/e2e/run.sh [EXECUTABLE] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=${1:-$here/../../build/src/bin/crossprobe/crossprobe}
runs=${2:-10}
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
[ -x "$exe" ] || { echo "no executable at $exe" >&2; exit 1; }

work=$(mktemp -d /tmp/crossprobe-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export CROSSPROBE_LOG_DIR=$work/logs

echo "== whole run ($runs runs, hyperfine)"
# No shell between hyperfine and the program: the figures are the program's.
hyperfine --shell=none --warmup 1 --runs "$runs" --export-json "$work/whole.json" "$exe"

echo "== each mode (time between the orchestrator's summary lines, $runs runs)"
# Each output line is stamped when it arrives; a mode's time runs from the
# previous line (server= or the previous mode's summary) to its own summary.
for i in $(seq 1 "$runs"); do
  "$exe" | while IFS= read -r line; do
    printf '%s %s\n' "$(date +%s.%N)" "$line"
  done > "$work/run-$i.txt"
  grep -q ' ALL_PASS ' "$work/run-$i.txt" || { echo "run $i did not pass:" >&2; cat "$work/run-$i.txt" >&2; exit 1; }
done
cat "$work"/run-*.txt | awk '
  { t = $1; sub(/^[^ ]+ /, "") }
  /^server=/ { prev = t; next }
  /^mode=/ { split($1, kv, "="); m = kv[2]; d[m] = d[m] " " (t - prev) * 1000; prev = t; next }
  END {
    n = split("one-time permanent manual", order, " ")
    for (k = 1; k <= n; k++) {
      m = order[k]; c = split(d[m], v, " ")
      # sort the samples
      for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
      med = (c % 2) ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
      printf "mode=%-9s median %8.1f ms  min %8.1f ms  max %8.1f ms  (%d runs)\n", m, med, v[1], v[c], c
    }
  }'
