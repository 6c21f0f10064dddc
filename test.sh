#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest; then the whole suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threading tests under
# ThreadSanitizer, and each fuzz target for a bounded time.
#
# Usage: ./test.sh [--quick] [STAGE...]
#   no argument   every stage: normal asan tsan fuzz (what CI runs)
#   --quick       the normal build and tests only
#   STAGE...      only these stages, e.g. ./test.sh asan fuzz
# FUZZ_SECONDS sets the time per fuzz target (default 30); tests/fuzz/run.sh runs them by hand.
set -euo pipefail
cd "$(dirname "$0")"
root="$(pwd)"

stages=()
for arg in "$@"; do
  case "$arg" in
    --quick) stages+=(normal) ;;
    normal|asan|tsan|fuzz) stages+=("$arg") ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done
[ ${#stages[@]} -gt 0 ] || stages=(normal asan tsan fuzz)

source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

# The threading tests: every test of an executable whose name says it starts threads, serves
# connections or shares state between threads. A new test file with such a name joins the set.
TSAN_TESTS='Server|Thread|Scheduler|Stack|IOHandler|History|Handler|UserTable|Headless'

runs=0        # tests run over all stages, as CTest and the fuzz script count them
timings=()
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

# Runs CTest with its output shown and adds its count of tests to `runs`.
run_ctest() {
  ctest "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  [ "$status" -eq 0 ] || exit "$status"
  local n
  n=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  runs=$((runs + ${n:-0}))
}

stage_normal() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build
  run_ctest --test-dir build --output-on-failure -j2 --timeout 900
}

stage_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELO_SANITIZE=address >/dev/null
  cmake --build build-asan
  ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1" \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_ctest --test-dir build-asan --output-on-failure -j2 --timeout 1800
}

stage_tsan() {
  # Qt's libraries are not instrumented: this build leaves the window out and tests the
  # engine with the plain part of app/ (tests/sanitizers/CMakeLists.txt).
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELO_SANITIZE=thread \
    -DTARVELO_BUILD_APP=OFF >/dev/null
  cmake --build build-tsan
  TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:second_deadlock_stack=1:history_size=4" \
    run_ctest --test-dir build-tsan --output-on-failure -j2 --timeout 1800 -L "$TSAN_TESTS"
}

stage_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELO_FUZZ=ON \
    -DTARVELO_BUILD_APP=OFF -DTARVELO_BUILD_TESTS=OFF >/dev/null
  cmake --build build-fuzz --target fuzz_targets
  tests/fuzz/run.sh --build build-fuzz | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || exit 1
  local n
  n=$(sed -n 's/^fuzz: \([0-9]*\) passed.*/\1/p' "$log")
  runs=$((runs + ${n:-0}))
}

for stage in "${stages[@]}"; do
  echo "== stage $stage"
  start=$SECONDS
  "stage_$stage"
  took=$((SECONDS - start))
  timings+=("$stage $((took / 60))m$((took % 60))s")
  echo "== stage $stage done in $((took / 60))m$((took % 60))s"
done
echo "== stage timings: ${timings[*]}"
echo "test.sh: $runs passed, 0 failed"
