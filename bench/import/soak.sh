#!/usr/bin/env bash
# Soak run of the import: RUNS real Takeout imports of COUNT photos in a row (one bench_import
# process each, so a crash ends only its own run), all from one generated archive. Prints each
# run's outcome and the totals: completed, crashed (killed by a signal), failed.
#
#   bench/import/soak.sh [RUNS] [COUNT] [THREADS]   (default 30 runs of 2000 photos, 4 copy workers)
#
# BUILD names the build folder (default build/release; configure it with `cmake --preset release`).
set -u
runs=${1:-30}
count=${2:-2000}
threads=${3:-4}
build=${BUILD:-build/release}

cmake --build "$build" --target bench_import >/dev/null || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELMORA_BENCH_ARCHIVE="$work/takeout-001.zip"

completed=0
crashed=0
failed=0
for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  "$build/bench/import/bench_import" "$count" "$threads" >"$work/run.log" 2>&1
  code=$?
  seconds=$(($(date +%s) - start))
  if [ "$code" -eq 0 ]; then
    completed=$((completed + 1))
    echo "run $i/$runs: completed in ${seconds} s ($(grep -o '[0-9]* photos/s' "$work/run.log"))"
  elif [ "$code" -gt 128 ]; then
    crashed=$((crashed + 1))
    echo "run $i/$runs: CRASHED (signal $((code - 128))) after ${seconds} s"
    tail -5 "$work/run.log"
  else
    failed=$((failed + 1))
    echo "run $i/$runs: failed (exit $code) after ${seconds} s"
    tail -5 "$work/run.log"
  fi
done
echo "soak: $runs runs of $count photos with $threads workers: $completed completed, $crashed crashed, $failed failed"
[ "$crashed" -eq 0 ] && [ "$failed" -eq 0 ]
