#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the desktop entry and the icons.
set -euo pipefail
build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
desktop-file-validate "$prefix/share/applications/tarvelo.desktop"
grep -q '^Exec=tarvelo$' "$prefix/share/applications/tarvelo.desktop"
grep -q '^Icon=tarvelo$' "$prefix/share/applications/tarvelo.desktop"
test -s "$prefix/share/icons/hicolor/scalable/apps/tarvelo.svg"
for size in 16 22 24 32 48 64 128 256; do
  file "$prefix/share/icons/hicolor/${size}x${size}/apps/tarvelo.png" | grep -q "PNG image data, $size x $size"
done
test -x "$prefix/bin/tarvelo"
"$prefix/bin/tarvelo" --help | grep -q -- '--headless'
echo "install check: desktop entry valid, 9 icons, binary runs"
