#!/usr/bin/env bash
# Draws the application icon (a photo card with a mountain and a sun on a rounded tile) with
# ImageMagick and writes every size the program and its packages use. Run it from this folder.
set -euo pipefail
master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT

convert -size 1024x1024 gradient:'#1f9e89'-'#223a7a' -colorspace sRGB -type TrueColor \
  \( -size 1024x1024 xc:black -fill white -draw "roundrectangle 48,48 975,975 210,210" -alpha off \) \
  -alpha off -compose CopyOpacity -composite \
  -compose Over -type TrueColorAlpha \
  -fill '#00000033' -draw "roundrectangle 236,250 812,806 56,56" \
  -fill '#f7f4ec' -draw "roundrectangle 220,226 796,782 56,56" \
  -fill '#2f6f9f' -draw "roundrectangle 272,278 744,650 28,28" \
  -fill '#ffc94a' -draw "circle 630,372 630,430" \
  -fill '#1f9e89' -draw "polygon 272,650 432,430 560,650" \
  -fill '#157a6a' -draw "polygon 430,650 590,486 744,650" \
  -fill '#223a7a' -draw "roundrectangle 360,694 656,730 18,18" \
  "$master"

convert "$master" -resize 32x32 32x32.png
convert "$master" -resize 128x128 128x128.png
convert "$master" -resize 256x256 128x128@2x.png
for s in 16 24 32 48 64 256; do convert "$master" -resize ${s}x${s} "ico-$s.png"; done
convert ico-16.png ico-24.png ico-32.png ico-48.png ico-64.png ico-256.png icon.ico
rm -f ico-*.png
# icon.icns: the 'icns' header, then PNG entries ic07 (128), ic08 (256) and ic09 (512).
convert "$master" -resize 512x512 icns-512.png
python3 - <<'PY'
import struct
entries = [(b'ic07', '128x128.png'), (b'ic08', '128x128@2x.png'), (b'ic09', 'icns-512.png')]
body = b''.join(kind + struct.pack('>I', 8 + len(data)) + data
                for kind, data in ((k, open(f, 'rb').read()) for k, f in entries))
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', 8 + len(body)) + body)
PY
rm -f icns-512.png
