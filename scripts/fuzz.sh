#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, tests/fuzz) and runs each for SECONDS
# (default 20) from its seed corpus: scripts/fuzz.sh [SECONDS]
# Fails on any crash, leak, time-out, memory overrun or broken property, and
# prints the input that caused it and the target's report on it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-20}
dir=${CROSSPROBE_FUZZ_DIR:-$root/build-fuzz}
work=$dir/fuzz-run

if ! command -v clang++-14 >/dev/null 2>&1 ||
   [ -z "$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ]; then
  bash "$here/setup.sh" --fuzz
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCROSSPROBE_FUZZ=ON "${launcher[@]}" >/dev/null
log=$(mktemp)
if ! cmake --build "$dir" -j"$(nproc)" --target fuzz >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
rm -f "$log"

targets=()
for src in "$root"/tests/fuzz/corpus/*/; do
  targets+=("$(basename "$src")")
done

rm -rf "$work"
mkdir -p "$work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  exe=$dir/tests/fuzz/fuzz_$t
  out=$work/$t
  mkdir -p "$out/corpus" "$out/artifacts"
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  # The handshake sides log every stage, so the target's own standard error
  # is closed during the run and the failing input is run again to show it.
  if "$exe" "$out/corpus" "$root/tests/fuzz/corpus/$t" \
      -dict="$root/tests/fuzz/crossprobe.dict" -max_total_time="$seconds" \
      -rss_limit_mb=2048 -timeout=10 -max_len=16384 -close_fd_mask=2 \
      -artifact_prefix="$out/artifacts/" -print_final_stats=1 >"$out/log" 2>&1; then
    stats=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$out/log" | tail -1 || true)
    echo "fuzz_$t: ok ${stats}"
  else
    failed+=("$t")
    echo "fuzz_$t: FAILED"
    tail -n 30 "$out/log"
    for input in "$out"/artifacts/*; do
      [ -e "$input" ] || continue
      echo "--- input $(basename "$input") ($(stat -c %s "$input") bytes), as hex:"
      od -An -tx1 -v "$input" | head -n 40
      echo "--- the target on that input:"
      "$exe" "$input" 2>&1 | grep -v '^INFO \|^WARN ' | head -n 60 || true
    done
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: ${#targets[@]} targets, ${seconds} s each"
