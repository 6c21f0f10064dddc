#!/usr/bin/env bash
# Builds the Debian package build-package/tarvelo_VERSION_ARCH.deb: a Release build without
# tests in build-package, with Debian's hardening flags, installed under /usr into a staging
# tree and packed with dpkg-deb. Depends come from the libraries the program links
# (dpkg-shlibdeps). Installs what it lacks first. Its last line is the path of the package.
#
# Usage: scripts/package.sh [--lintian]   (--lintian: also run lintian on the package)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

run_lintian=0
for arg in "$@"; do
  case "$arg" in
    --lintian) run_lintian=1 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

build="$root/build-package"
# dpkg-shlibdeps expects the package's tree at debian/PACKAGE (with its DEBIAN folder)
# beside a debian/control.
work="$build/deb"
stage="$work/debian/tarvelo"

# Format checks, fortified calls, stack protector, full RELRO and immediate binding, as
# Debian builds its own packages.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELO_BUILD_TESTS=OFF \
  -DTARVELO_BUILD_APP=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j2

version="$(cat "$build/package/version")"
arch="$(dpkg --print-architecture)"
changelog_version="$(dpkg-parsechangelog -l data/changelog -S Version)"
if [ "$changelog_version" != "$version" ]; then
  echo "package.sh: the project is at version $version, but the newest entry of data/changelog is $changelog_version: add an entry for $version" >&2
  exit 1
fi
# File times in the package are those of the newest changelog entry: the same sources
# give the same package.
export SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l data/changelog -S Timestamp)"

rm -rf "$work"
DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
DESTDIR="$stage" cmake --install "$build" --component deb >/dev/null
strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/tarvelo"
# The umask of whoever builds must not reach the package.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/tarvelo"

mkdir -p "$stage/DEBIAN"
printf 'Source: tarvelo\n\nPackage: tarvelo\nArchitecture: any\n' > "$work/debian/control"
shlibs="$(cd "$work" && dpkg-shlibdeps -O debian/tarvelo/usr/bin/tarvelo)"
shlibs="${shlibs#shlibs:Depends=}"
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

installed_size="$(du -s --apparent-size -k "$stage/usr" | cut -f1)"
cat > "$stage/DEBIAN/control" <<EOF
Package: tarvelo
Version: $version
Architecture: $arch
Maintainer: The Tarvelo developers <developers@tarvelo.invalid>
Installed-Size: $installed_size
Depends: $shlibs, libcap2-bin, qt6-image-formats-plugins
Recommends: qt6-translations-l10n, avahi-daemon, libnss-mdns
Section: httpd
Priority: optional
Description: small desktop web server that shares a folder with the network
 Tarvelo serves the files of one folder to the browsers of the local network,
 over HTTP/1.1 or HTTPS. Its window (in Spanish) chooses the folder and the
 port, gives open access or access restricted to a small table of users,
 starts and stops the server, shows the addresses to open (also as a QR code
 for phones) and keeps a history of requests.
 .
 A headless mode serves from a terminal on machines without a display.
 .
 The package lets /usr/bin/tarvelo bind port 80 without running as root
 (capability cap_net_bind_service).
EOF
install -m 0755 data/postinst "$stage/DEBIAN/postinst"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$build/tarvelo_${version}_${arch}.deb"
rm -f "$build"/tarvelo_*.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

if [ "$run_lintian" -eq 1 ]; then
  # Its advice against running as root says nothing about the package.
  lintian --info --display-info "$deb" 2>&1 | grep -v 'running with root privileges' || true
fi
echo "$deb"
