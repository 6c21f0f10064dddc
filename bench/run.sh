#!/usr/bin/env bash
# Builds Tarvelo in release mode and measures it side by side with nginx; with --dav, its
# WebDAV side by side with Apache's mod_dav (and litmus's counts of lighttpd and rclone).
# With --thumbs, its thumbnails beside vipsthumbnail and ImageMagick, and phones on a gallery.
# Usage: bench/run.sh [--quick] [--only LETTERS] | bench/run.sh --dav [--quick] | bench/run.sh --thumbs [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" python3
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELO_BUILD_TESTS=OFF >/dev/null
cmake --build build-release --target tarvelo
# As many descriptors as we may: the idle flood of [x] holds 20,000 connections.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 8192 2>/dev/null || true
# Kernel TLS for the TLS rows, where the kernel has it as a module and we may load it.
[ "$(id -u)" -eq 0 ] && command -v modprobe >/dev/null && modprobe -q tls 2>/dev/null || true
for arg in "$@"; do
  [ "$arg" = "--dav" ] && exec python3 bench/dav.py build-release/app/tarvelo "${@/--dav/}"
  [ "$arg" = "--thumbs" ] && exec python3 bench/thumbnails.py build-release/app/tarvelo "${@/--thumbs/}"
done
exec python3 bench/bench.py build-release/app/tarvelo "$@"
