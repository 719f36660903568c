#!/usr/bin/env bash
# Builds Velmora with the test hooks and runs the whole test suite (C++ units, page logic, end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j "$(nproc)" --timeout 600
