#!/usr/bin/env bash
# The backup of the duplicates benchmark, and jdupes, the yardstick (installed here only).
#
#   bench/tools/duplicates.sh BENCH WORK [COUNT]   BENCH: the bench_duplicates program; writes
#                                                  WORK/backup (COUNT files, default 100,000) once
set -euo pipefail
bench=${1:?usage: duplicates.sh BENCH WORK [COUNT]}
work=${2:?usage: duplicates.sh BENCH WORK [COUNT]}
count=${3:-100000}
if ! command -v jdupes >/dev/null; then
  apt-get install -y --no-install-recommends jdupes >/dev/null
fi
if [ ! -d "$work/backup" ]; then
  mkdir -p "$work"
  "$bench" make "$work/backup" "$count"
  sync
fi
