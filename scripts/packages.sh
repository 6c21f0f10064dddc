# Debian packages, sourced by run.sh, test.sh, bench/run.sh and scripts/package.sh.
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-translations-l10n
  libsodium-dev libssl-dev libqrencode-dev libdeflate-dev libexpat1-dev libcap2-bin libsystemd-dev libheif-dev
  qt6-image-formats-plugins libavahi-client-dev)
TEST_PACKAGES=(libgtest-dev libgmock-dev curl unzip libarchive-tools chromium clang libclang-rt-14-dev libfuzzer-14-dev
  slowhttptest desktop-file-utils procps file openssl qrencode zbar-tools litmus rclone cadaver davfs2
  libheif-examples avahi-daemon avahi-utils dbus python3-zeroconf iproute2 util-linux)
PACKAGE_PACKAGES=(dpkg-dev lintian appstream desktop-file-utils file)
BENCH_PACKAGES=(wrk nginx curl util-linux procps strace openssl apache2 lighttpd lighttpd-mod-webdav litmus rclone
  libvips-tools imagemagick libheif-examples caddy)
