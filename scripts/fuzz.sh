#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in their own build folder and runs each on a copy of its seed
# corpus (fuzz/corpus/<target>) for a fixed time. Fails when any target
# finds a crash, a leak, a sanitizer report or an input that runs longer
# than the per-input limit; the input is kept in the run folder.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--timeout SECONDS] [TARGET...]
#
# --time     run time of each target (default 20)
# --jobs     targets run at the same time (default: half the processors)
# --timeout  per-input limit in seconds (default 10)
# TARGET     target names without the fuzz_ prefix (default: all)
#
# FUZZ_BUILD_DIR overrides the build folder (default build-fuzz).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

time_each=20
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
per_input=10
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) time_each="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --timeout) per_input="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

build="${FUZZ_BUILD_DIR:-$here/build-fuzz}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_SANITIZE=ON \
  -DGATEWAY_FUZZ=ON -DGATEWAY_TESTS=OFF -DGATEWAY_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
runs="$build/fuzz-runs"
mkdir -p "$runs"

# Runs one target; its log and any failing input land in $runs/<target>/.
run_one() {
  local name="$1" binary="$build/fuzz/fuzz_$1" work="$runs/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$here/fuzz/corpus/$name/." "$work/corpus/"
  # The outer limit only catches a target that cannot end at all.
  if timeout -k 10 $(( time_each + 4 * per_input + 120 )) "$binary" -max_total_time="$time_each" \
      -timeout="$per_input" -rss_limit_mb=4096 -max_len=8192 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
    echo "ok" >"$work/result"
  else
    echo "FAILED" >"$work/result"
  fi
}
export -f run_one
export build runs here time_each per_input

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
printf '%-22s %8s %8s %10s  %s\n' target cov ft execs result
for name in "${targets[@]}"; do
  work="$runs/$name"
  result="$(cat "$work/result" 2>/dev/null || echo missing)"
  # A target that fails on its first input has printed none of these.
  cov="$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2 || true)"
  ft="$(grep -o 'ft: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2 || true)"
  execs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | cut -d' ' -f2 || true)"
  printf '%-22s %8s %8s %10s  %s\n' "$name" "${cov:--}" "${ft:--}" "${execs:--}" "$result"
  if [ "$result" != ok ]; then
    failed=1
    echo "---- $name: last lines of $work/log (inputs in $work/artifacts)"
    tail -40 "$work/log"
  fi
done
exit $failed
