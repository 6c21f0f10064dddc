# Debian packages, sourced by run.sh, test.sh and bench/run.sh.
BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config qt6-base-dev libsodium-dev libcap2-bin)
TEST_PACKAGES=(libgtest-dev libgmock-dev curl chromium clang libclang-rt-14-dev libfuzzer-14-dev
  slowhttptest desktop-file-utils procps file)
BENCH_PACKAGES=(wrk nginx curl util-linux procps)
