#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test Velmora.
# Skips the work when every package is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libwebkit2gtk-4.1-dev libgtk-3-dev libnotify-dev
  libvips-dev libjpeg62-turbo-dev libheif-dev libexiv2-dev exiv2 zlib1g-dev libbz2-dev libzip-dev zipcmp zipmerge ziptool libre2-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libtbb-dev
  libasio-dev libexpected-dev libfmt-dev libcpp-httplib-dev
  libbrotli-dev brotli libgtest-dev googletest ffmpeg
  xvfb xauth webkit2gtk-driver fonts-dejavu-core dbus-daemon libheif-examples
  imagemagick python3 zip unzip clang-format
  libvips-tools
  # the end-to-end tests' drag source drives the pointer through XTest
  libxtst-dev
  # a public-domain portrait for the face analysis tests (2.7 MB)
  python-matplotlib-data
  # decoders for the videos the web view plays (H.264, HEVC in MP4 and MOV)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # the locale sources the tests build fr_FR.UTF-8 from (a comma as decimal separator)
  locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  # Debian's nodejs brings its own npm; a machine with a newer Node.js keeps it.
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
