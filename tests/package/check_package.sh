#!/usr/bin/env bash
# Checks the Debian package the way a user meets it: builds it with scripts/package.sh (or
# takes the .deb given), checks it with lintian, installs it with apt into a fresh minimal
# Debian 12 root made by debootstrap from the machine's own Debian mirror, and checks there
# what it installed and that the installed program works: --help, the capability on port
# 80 for an ordinary user, the settings in ~/.config/tarvelo/, the window's start, removal.
# The fresh root and the install took 6 to 8.5 minutes on two cores that other builds kept
# at a load of 10 to 14, so less on a quiet machine: short enough that every run gets a new
# root instead of installing on the machine itself.
#
# Usage: tests/package/check_package.sh [--keep] [PACKAGE.deb]
#   --keep   leave the root folder in place afterwards (its path is printed)
# Runs as root (through sudo otherwise, after building as the calling user). Exits non-zero
# when any check fails; prints every check it made.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"

keep=0
deb=""
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "check_package.sh: unknown option $arg" >&2; exit 2 ;;
    *) deb="$arg" ;;
  esac
done

if [ -z "$deb" ]; then
  deb="$("$source_dir/scripts/package.sh" | tail -n 1)"
fi
[ -f "$deb" ] || { echo "check_package.sh: no package at '$deb'" >&2; exit 1; }
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"

if [ "$(id -u)" -ne 0 ]; then
  args=("$deb")
  [ "$keep" -eq 0 ] || args=(--keep "$deb")
  exec sudo -- "$0" "${args[@]}"
fi

source "$source_dir/scripts/packages.sh"
"$source_dir/scripts/deps.sh" "${PACKAGE_PACKAGES[@]}" debootstrap

passed=0
failed=0
# check DESCRIPTION COMMAND...: runs the command, prints its outcome and counts it.
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok:   $what"
    passed=$((passed + 1))
  else
    echo "FAIL: $what"
    failed=$((failed + 1))
  fi
}
# Ends the run at once when a step that every later check needs fails.
must() {
  check "$@"
  [ "$failed" -eq 0 ] || finish
}
finish() {
  echo "package: $passed passed, $failed failed"
  [ "$failed" -eq 0 ] && exit 0
  exit 1
}

# --- The package file itself -------------------------------------------------------------
echo "== package $deb"
expected_paths=(
  /usr/bin/tarvelo
  /usr/share/applications/tarvelo.desktop
  /usr/share/metainfo/io.github.tarvelo.Tarvelo.metainfo.xml
  /usr/share/man/man1/tarvelo.1.gz
  /usr/share/man/es/man1/tarvelo.1.gz
  /usr/share/doc/tarvelo/copyright
  /usr/share/doc/tarvelo/changelog.gz
  /usr/share/icons/hicolor/scalable/apps/tarvelo.svg
  /usr/lib/systemd/user/tarvelo-headless.service
)
for size in 16 22 24 32 48 64 128 256; do
  expected_paths+=("/usr/share/icons/hicolor/${size}x${size}/apps/tarvelo.png")
done

lintian_log="$(mktemp)"
lintian_clean() {
  lintian --fail-on error "$deb" >"$lintian_log" 2>&1
  local status=$?
  # CI runs as root; lintian's advice against that says nothing about the package.
  grep -v 'running with root privileges' "$lintian_log" | sed 's/^/      /' || true
  return $status
}
check "lintian reports no errors" lintian_clean
rm -f "$lintian_log"

field() { dpkg-deb -f "$deb" "$1"; }
check "the name is tarvelo_VERSION_ARCH.deb" \
  test "$(basename "$deb")" = "tarvelo_$(field Version)_$(field Architecture).deb"
check "the version is the project's" \
  grep -q "project(Tarvelo VERSION $(field Version)[ )]" "$source_dir/CMakeLists.txt"
check "Depends names the libraries and libcap2-bin" \
  bash -c '[[ "$1" == *libqt6widgets6* && "$1" == *libsodium23* && "$1" == *libcap2-bin* ]]' _ "$(field Depends)"
check "Recommends Qt's translations" \
  bash -c '[[ "$1" == *qt6-translations-l10n* ]]' _ "$(field Recommends)"
check "Recommends the mDNS daemon and its name lookup" \
  bash -c '[[ "$1" == *avahi-daemon* && "$1" == *libnss-mdns* ]]' _ "$(field Recommends)"

# --- A fresh root ------------------------------------------------------------------------
# The first Debian mirror of the machine's own apt sources, in either format.
mirror="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  awk '$1 == "deb" && $0 ~ /debian/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' || true)"
if [ -z "$mirror" ]; then
  mirror="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '$1 == "URIs:" && $2 ~ /debian\/?$/ { print $2; exit }' || true)"
fi
[ -n "$mirror" ] || { echo "check_package.sh: no Debian mirror in /etc/apt/sources.list*" >&2; exit 1; }

root="$(mktemp -d /tmp/tarvelo-package-root.XXXXXX)"
chmod 0755 "$root"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  if mountpoint -q "$root/proc"; then umount "$root/proc" || umount -l "$root/proc" || true; fi
  if [ "$keep" -eq 1 ]; then
    echo "root kept in $root"
  elif ! mountpoint -q "$root/proc"; then
    rm -rf "$root"
  fi
}
trap cleanup EXIT

echo "== fresh Debian 12 root in $root"
start=$SECONDS
# Packages already in the machine's apt cache are taken from there (checked against the
# mirror's index as any download), which makes a second run much faster.
cache=/var/cache/apt/archives
must "debootstrap --variant=minbase bookworm" \
  bash -c 'debootstrap --variant=minbase --cache-dir="$3" bookworm "$1" "$2" >"$1.debootstrap.log" 2>&1 ||
    { tail -n 20 "$1.debootstrap.log"; false; }' _ "$root" "$mirror" "$cache"
rm -f "$root.debootstrap.log"
echo "      debootstrap took $((SECONDS - start)) s"

# The same apt sources as this machine (updates and security included), and its resolver.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$root$f"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A throwaway root needs no fsync after every file: the install takes a third of the time.
echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/tarvelo-check-unsafe-io"
# No service a package brings (the recommended avahi-daemon, D-Bus) starts inside the root.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

start=$SECONDS
# Links, not copies: the cache and the root are on one file system more often than not.
find "$cache" -maxdepth 1 -name '*.deb' -exec cp -l -n -t "$root$cache" {} + 2>/dev/null || true
cp "$deb" "$root/tmp/"
install_log="$root/tmp/install.log"
must "apt-get install ./$(basename "$deb") in the fresh root" \
  bash -c 'chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c "apt-get update -q && apt-get install -y -q /tmp/$2" >"$3" 2>&1 || { tail -n 30 "$3"; false; }' \
  _ "$root" "$(basename "$deb")" "$install_log"
echo "      apt-get install took $((SECONDS - start)) s"

# --- What it installed -------------------------------------------------------------------
listed="$(in_root dpkg -L tarvelo)"
for path in "${expected_paths[@]}"; do
  check "installs $path" bash -c 'grep -qx "$1" <<<"$2" && test -s "$3$1"' _ "$path" "$listed" "$root"
done
check "installs nothing outside /usr" bash -c '! grep -v -e "^/usr\(/\|$\)" -e "^/\.$" <<<"$1"' _ "$listed"
for page in man/man1/tarvelo.1.gz man/es/man1/tarvelo.1.gz; do
  check "$page is gzip -9n" \
    bash -c 'file "$1" | grep -q "gzip compressed data, max compression" && ! file "$1" | grep -q "was \""' \
    _ "$root/usr/share/$page"
  check "$page formats without warnings" \
    bash -c 'out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null)"; [ -z "$out" ] || { echo "$out"; false; }' \
    _ "$root/usr/share/$page"
done
check "desktop-file-validate passes" desktop-file-validate "$root/usr/share/applications/tarvelo.desktop"
check "the user unit starts /usr/bin/tarvelo as a notify service" bash -c '
  grep -q "^ExecStart=/usr/bin/tarvelo --headless " "$1" && grep -q "^Type=notify$" "$1"' \
  _ "$root/usr/lib/systemd/user/tarvelo-headless.service"
check "appstreamcli validate passes" \
  appstreamcli validate --no-net "$root/usr/share/metainfo/io.github.tarvelo.Tarvelo.metainfo.xml"
check "the metadata launches the installed desktop entry" \
  bash -c 'grep -q "<launchable type=\"desktop-id\">tarvelo.desktop</launchable>" "$1"' \
  _ "$root/usr/share/metainfo/io.github.tarvelo.Tarvelo.metainfo.xml"
check "Qt's Spanish translation came with it" test -s "$root/usr/share/qt6/translations/qtbase_es.qm"
check "the recommended mDNS daemon and name lookup came with it" \
  bash -c 'test -x "$1/usr/sbin/avahi-daemon" && [ -n "$(find "$1/usr/lib" "$1/lib" -name libnss_mdns4_minimal.so.2 2>/dev/null)" ]' \
  _ "$root"
check "the install printed no capability failure" bash -c '! grep -q "could not give" "$1"' _ "$install_log"
check "getcap shows cap_net_bind_service" \
  bash -c 'in="$(chroot "$1" getcap /usr/bin/tarvelo)"; echo "      $in"; grep -q "cap_net_bind_service=ep" <<<"$in"' _ "$root"

# --- The installed program, run as an ordinary user --------------------------------------
user_home=/tmp/home
mkdir -p "$root$user_home" "$root/tmp/www"
echo "hola desde el paquete" > "$root/tmp/www/hola.txt"
chown -R 65534:65534 "$root$user_home"
as_user() { chroot --userspec=65534:65534 "$root" env -i PATH=/usr/bin:/bin HOME="$user_home" "$@"; }

help_status=0
help_text="$(as_user tarvelo --help 2>&1)" || help_status=$?
check "tarvelo --help runs" bash -c '[ "$1" -eq 0 ] && grep -q -- --headless <<<"$2" || { echo "$2"; false; }' \
  _ "$help_status" "$help_text"
for page in man/man1/tarvelo.1.gz man/es/man1/tarvelo.1.gz; do
  check "every option of --help is in $page" bash -c '
    manual="$(zcat "$2" | sed "s/\\\\-/-/g")"
    options="$(grep -o -- "--[a-z][a-z-]*" <<<"$1" | sort -u)"
    [ -n "$options" ] || exit 1
    for option in $options; do
      grep -q -F -- "$option" <<<"$manual" || { echo "      not documented: $option"; exit 1; }
    done' _ "$help_text" "$root/usr/share/$page"
done
check "the settings file is in ~/.config/tarvelo/" grep -q "$user_home/.config/tarvelo/" <<<"$help_text"
check "--add-user writes ~/.config/tarvelo/Tarvelo.ini" bash -c '
  chroot --userspec=65534:65534 "$1" env -i PATH=/usr/bin:/bin HOME="$2" sh -c "echo secreto | tarvelo --add-user ana" >/dev/null &&
  grep -qi "ana" "$1$2/.config/tarvelo/Tarvelo.ini"' _ "$root" "$user_home"
as_user tarvelo --del-user ana >/dev/null 2>&1 || true

# Port 80 when free, else another port below 1024: only the capability lets this user bind it.
listening() {
  local hex
  hex="$(printf ':%04X' "$1")"
  awk -v port="$hex" 'substr($2, length($2) - 4) == port && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6
}
port=80
while listening "$port" && [ "$port" -lt 1023 ]; do port=$((port + 1)); done
# The control: the same program without the capability (a copy loses it) must be refused.
cp "$root/usr/bin/tarvelo" "$root/tmp/tarvelo-without-capability"
control_status=0
chroot --userspec=65534:65534 "$root" env -i PATH=/usr/bin:/bin HOME="$user_home" timeout 10 \
  /tmp/tarvelo-without-capability --headless --port "$port" --root /tmp/www >/dev/null 2>&1 || control_status=$?
check "without the capability port $port is refused" test "$control_status" -eq 1
server_log="$root/tmp/server.log"
# Started directly, not through a function, so that $! is the server itself.
chroot --userspec=65534:65534 "$root" env -i PATH=/usr/bin:/bin HOME="$user_home" \
  tarvelo --headless --port "$port" --root /tmp/www >"$server_log" 2>&1 &
server_pid=$!
fetch() {
  timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1 && printf "GET /hola.txt HTTP/1.0\r\n\r\n" >&3 && cat <&3' _ "$port" 2>/dev/null
}
answer=""
for _ in $(seq 1 100); do
  answer="$(fetch)" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
check "an ordinary user serves on port $port" \
  bash -c 'grep -q "^HTTP/1.1 200" <<<"$1" && grep -q "hola desde el paquete" <<<"$1" || { sed "s/^/      /" "$2"; false; }' \
  _ "$answer" "$server_log"
kill -TERM "$server_pid" 2>/dev/null || true
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
check "SIGTERM stops it cleanly" test "$server_status" -eq 0

# The window needs Qt's platform plugins: it must still be running when the time is up.
window_status=0
as_user env QT_QPA_PLATFORM=offscreen timeout 5 tarvelo >/dev/null 2>&1 || window_status=$?
check "the window starts (offscreen)" test "$window_status" -eq 124

# --- Removal -----------------------------------------------------------------------------
check "apt-get remove takes it away" bash -c '
  chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive apt-get remove -y -q tarvelo >/dev/null 2>&1 &&
  ! test -e "$1/usr/bin/tarvelo"' _ "$root"

finish
