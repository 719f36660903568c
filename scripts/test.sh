#!/usr/bin/env bash
# Builds Velmora with the test hooks and runs the whole test suite (C++ units, page logic, end-to-end), then
# the C++ unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan; the build
# preset builds only the test programs that pass runs, the test preset picks the tests labelled unit,
# without the page's and the style check's, nor those labelled no_asan). The dev build compiles the sources
# in unity batches, the asan build each source alone: a source that builds only through what another one of
# its batch brought in (an include, a `using`) fails there.
# At its end, even after a failure, it prints the wall time of each phase it ran.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=()
phase_start=0
phase_name=""
begin_phase() {
  phase_name=$1
  phase_start=$(date +%s)
}
end_phase() {
  phases+=("$(printf '%-28s %5d s' "$phase_name" "$(($(date +%s) - phase_start))")")
  phase_name=""
}
report() {
  local rc=$?
  if [ -n "$phase_name" ]; then
    phases+=("$(printf '%-28s %5d s (failed)' "$phase_name" "$(($(date +%s) - phase_start))")")
  fi
  echo
  echo "Wall time of each phase:"
  for line in "${phases[@]}"; do echo "  $line"; done
  exit "$rc"
}
trap report EXIT

begin_phase "dependencies"
bash scripts/install-deps.sh
end_phase

begin_phase "build dev"
cmake --preset dev
cmake --build --preset dev
end_phase

begin_phase "tests dev"
# The limits of ctest (here, for the test programs without one of their own), of the page tests and of
# each test's waits only catch a hang: a slow machine, or 2 cores shared with other work, reaches none.
ctest --preset dev -j "$(nproc)" --timeout 1800
end_phase

begin_phase "build asan"
cmake --preset asan
cmake --build --preset asan
end_phase

begin_phase "tests asan"
# Most of these tests wait on threads, timers and child processes: twice as many at once as there are cores.
ctest --preset asan -j "$(($(nproc) * 2))" --timeout 1800
end_phase
