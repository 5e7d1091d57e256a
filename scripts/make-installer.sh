#!/usr/bin/env bash
# Packs a release build into the self-extracting installer and signs it:
#   scripts/make-installer.sh <minisign secret key> [out folder]
# writes <out>/Orvellascope-<version>-x86_64.run and its .minisig, whose trusted comment
# binds the version and the file name (the player refuses anything else). Upload both to
# releases/<version>/ on the update host and point latest.json's "linux" entry at them.
set -euo pipefail
cd "$(dirname "$0")/.."
key="${1:?minisign secret key}"
out="${2:-build/installer}"
version="$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' src/config/config.h)"
bash scripts/build.sh release
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cp build/release/orvellascope build/release/cast-firewall.sh packaging/installer/install.sh "$stage/"
printf '%s\n' "$version" > "$stage/VERSION"
mkdir -p "$out"
name="Orvellascope-$version-x86_64.run"
makeself --quiet --nox11 "$stage" "$out/$name" "Orvellascope $version" ./install.sh
minisign -S -s "$key" -m "$out/$name" -t "$(printf 'version:%s\tfile:%s' "$version" "$name")"
sha="$(sha256sum "$out/$name" | cut -d' ' -f1)"
echo "$out/$name"
echo "latest.json: {\"linux\": {\"version\": \"$version\", \"url\": \"https://<host>/releases/$version/$name\", \"sha256\": \"$sha\"}}"
