#!/usr/bin/env bash
# Signs a Linux update for the download manifest (version.json), with OpenSSL's Ed25519.
#
#   scripts/sign-update.sh new-key KEY.pem
#       makes a private key (mode 0600, never committed) and prints its public key as 64 hex digits:
#       configure the release build with -DVELMORA_UPDATE_PUBKEY=<those digits>.
#   scripts/sign-update.sh public-key KEY.pem
#       prints the public key of an existing private key again.
#   scripts/sign-update.sh sign KEY.pem ZIP VERSION URL
#       prints the manifest's "linux" entry for the zip: version, url, sha256, sizeBytes, sizeMb and
#       ed25519, the signature of "velmora-linux-update 1\n<version>\n<sha256>\n".
set -euo pipefail

usage() {
  sed -n '2,12p' "$0" >&2
  exit 2
}

public_hex() {
  # The last 32 bytes of the DER public key are the raw Ed25519 key.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
}

case "${1:-}" in
  new-key)
    [ $# -eq 2 ] || usage
    [ ! -e "$2" ] || { echo "$2 exists already" >&2; exit 1; }
    (umask 077 && openssl genpkey -algorithm ED25519 -out "$2")
    public_hex "$2"
    echo
    ;;
  public-key)
    [ $# -eq 2 ] || usage
    public_hex "$2"
    echo
    ;;
  sign)
    [ $# -eq 5 ] || usage
    key=$2 zip=$3 version=$4 url=$5
    case "$version" in *[!0-9A-Za-z.+-]*|"") echo "unexpected version: $version" >&2; exit 1 ;; esac
    case "$url" in */downloads/*) ;; *) echo "the address must be <site>/downloads/<name>" >&2; exit 1 ;; esac
    sha=$(sha256sum "$zip" | cut -d' ' -f1)
    size=$(stat -c %s "$zip")
    text=$(mktemp)
    trap 'rm -f "$text"' EXIT
    printf 'velmora-linux-update 1\n%s\n%s\n' "$version" "$sha" > "$text"
    signature=$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$text" | od -An -v -tx1 | tr -d ' \n')
    size_mb=$(LC_ALL=C awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }')
    printf '"linux": {"version": "%s", "url": "%s", "sha256": "%s", "sizeBytes": %s, "sizeMb": %s, "ed25519": "%s"}\n' \
      "$version" "$url" "$sha" "$size" "$size_mb" "$signature"
    ;;
  *)
    usage
    ;;
esac
