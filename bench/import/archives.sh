#!/usr/bin/env bash
# Makes the Takeout archives of the import benchmarks once, in a cache folder outside the
# repository, and prints their paths: COUNT colour photos of 4000 x 3000 (12 MP) with a JSON sidecar
# each, deflated like a Takeout export; and the planning archive of 32,000 photos, each with its
# sidecar and an edited copy without one.
#
#   bench/import/archives.sh [COUNT ...]   (default 500 2000)
#
# BUILD names the build folder (default build/release; configure it with `cmake --preset release`),
# CACHE the cache folder (default ${XDG_CACHE_HOME:-~/.cache}/velmora-bench).
set -eu
build=${BUILD:-build/release}
cache=${CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-bench}
[ $# -gt 0 ] || set -- 500 2000

cmake --build "$build" --target bench_import bench_planning >/dev/null
mkdir -p "$cache"
for count in "$@"; do
  archive="$cache/takeout-$count.zip"
  if [ ! -s "$archive" ]; then
    "$build/bench/import/bench_import" make "$archive.tmp" "$count" >&2
    mv "$archive.tmp" "$archive"
  fi
  echo "$archive"
done
planning="$cache/planning-32000.zip"
if [ ! -s "$planning" ]; then
  "$build/bench/import/bench_planning" make "$planning.tmp" 32000
  mv "$planning.tmp" "$planning"
fi
echo "$planning"
