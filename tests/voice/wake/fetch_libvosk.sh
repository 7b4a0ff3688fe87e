#!/bin/sh
# Puts the speech runtime's Linux library from npm's vosk@0.3.39 at $1/libvosk.so, once.
# Only the package's tarball is fetched (by name, from the npm registry); nothing is installed.
set -eu
dest="$1"
[ -f "$dest/libvosk.so" ] && exit 0
mkdir -p "$dest"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack vosk@0.3.39 --silent >/dev/null)
tar -xzf "$tmp/vosk-0.3.39.tgz" -C "$tmp" package/lib/linux-x86_64/libvosk.so
mv "$tmp/package/lib/linux-x86_64/libvosk.so" "$dest/libvosk.so.part"
mv "$dest/libvosk.so.part" "$dest/libvosk.so"
