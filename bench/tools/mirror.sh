#!/usr/bin/env bash
# The two backup folders of the mirror benchmark, and rsync, the yardstick (installed here only).
#
#   bench/tools/mirror.sh WORK     writes WORK/small (100,000 files of 2 to 12 KB in 240 month folders)
#                                  and WORK/photos (2,000 files of 2 MB and 3 of 200 MB), each with a
#                                  thumbnail folder, a set-aside folder and a .part file the copies skip
# WORK must be on the disk the copies go to. Contents are random bytes: nothing to compress or share.
set -euo pipefail
work=${1:?usage: mirror.sh WORK}
if ! command -v rsync >/dev/null; then
  apt-get install -y --no-install-recommends rsync >/dev/null
fi
mkdir -p "$work"
python3 - "$work" <<'PY'
import os, random, sys

work = sys.argv[1]
rng = random.Random(7)

def month(i):
    return os.path.join(str(2005 + (i // 12) % 20), f"{1 + i % 12:02}")

def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 22)
            f.write(os.urandom(n))
            left -= n

def extras(root):
    write(os.path.join(root, "_doublons", "2010", "01", "dup.jpg"), 4096)
    write(os.path.join(root, "_corrompus", "2010", "01", "bad.jpg"), 4096)
    write(os.path.join(root, "2010", "01", "cut.jpg.part"), 4096)

small = os.path.join(work, "small")
if not os.path.isdir(small):
    for i in range(100_000):
        m = month(i % 240)
        name = f"IMG_{i:06}.jpg"
        if i % 10 == 0:
            write(os.path.join(small, "vignettes", m, name), rng.randint(2048, 12288))
        else:
            write(os.path.join(small, m, name), rng.randint(2048, 12288))
    extras(small)

photos = os.path.join(work, "photos")
if not os.path.isdir(photos):
    for i in range(2_000):
        m = month(i % 240)
        write(os.path.join(photos, m, f"IMG_{i:05}.jpg"), 2 * 1024 * 1024)
        write(os.path.join(photos, "vignettes", m, f"IMG_{i:05}.jpg"), 30 * 1024)
    for i in range(3):
        write(os.path.join(photos, "2024", "06", f"VID_{i}.mp4"), 200 * 1024 * 1024)
    extras(photos)
PY
sync
