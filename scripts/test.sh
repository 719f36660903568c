#!/usr/bin/env bash
# Builds Velmora with the test hooks and runs the whole test suite (C++ units, page logic, end-to-end), then
# the C++ unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer (build/asan; the test preset
# picks the tests labelled unit, without the page's and the style check's, nor those labelled no_asan).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j "$(nproc)" --timeout 600

cmake --preset asan
cmake --build --preset asan
# Most of these tests wait on threads, timers and child processes: twice as many at once as there are cores.
ctest --preset asan -j "$(($(nproc) * 2))" --timeout 900
