#!/bin/sh
# Builds the library form of the face grouping (OpenBLAS sgemm, dlib chinese_whispers) for the timing
# comparison of bench/README.md. Installs the two libraries with apt: run it on a bench machine, never
# in CI.
#
#   bench/faces/library_grouping.sh [OUT]     (OUT: build/release/bench/faces/library_grouping)
set -eu
here=$(dirname "$0")
out=${1:-build/release/bench/faces/library_grouping}
if ! dpkg -s libopenblas-dev libdlib-dev >/dev/null 2>&1; then
    apt-get install -y --no-install-recommends libopenblas-dev libdlib-dev
fi
mkdir -p "$(dirname "$out")"
c++ -O2 -std=c++20 -DNDEBUG "$here/library_grouping.cpp" -o "$out" -I/usr/include/x86_64-linux-gnu/openblas-pthread \
    -lopenblas -ldlib
echo "$out"
