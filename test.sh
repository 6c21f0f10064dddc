#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest; then the whole suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the engine and the Qt-free application
# layer (core, request handler, command line) with all their tests under ThreadSanitizer, and
# each fuzz target for a bounded time.
#
# Usage: ./test.sh [--quick] [STAGE...]
#   no argument   the default stages: normal asan tsan fuzz package (what CI runs)
#   --quick       the normal build and tests only (and a check that ./run.sh --help stays quiet)
#   STAGE...      only these stages, e.g. ./test.sh asan fuzz package
# FUZZ_SECONDS sets the time per fuzz target (default 30); tests/fuzz/run.sh runs them by hand.
# Each stage has a build folder of its own, configured with every option it relies on, so
# ./run.sh (build-run) and this script never change each other's builds.
set -uo pipefail
cd "$(dirname "$0")"
root="$(pwd)"

stages=()
for arg in "$@"; do
  case "$arg" in
    --quick) stages+=(normal) ;;
    normal|asan|tsan|fuzz|package) stages+=("$arg") ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done
[ ${#stages[@]} -gt 0 ] || stages=(normal asan tsan fuzz package)

timings=()    # "stage 1m2s" for every stage that ran, failed ones included
summaries=()  # the closing line of each stage's runner, as CTest or the fuzz runner printed it
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

# Prints what ran so far; called at the end and when a stage fails.
report() {
  local line
  for line in "${summaries[@]}"; do echo "== $line"; done
  echo "== stage timings: ${timings[*]}"
}

# Configures a build folder with the options given (always all of them) and builds it.
configure_and_build() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null && cmake --build "$dir"
}

# Runs CTest with its output shown; an empty selection is an error, never a pass.
run_ctest() {
  local stage="$1"; shift
  ctest --no-tests=error "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed|tests failed|No tests were found' "$log" | tail -n 1)
  summaries+=("$stage: ${line:-no CTest summary}")
  return "$status"
}

# A second ./run.sh --help prints the help and nothing else: no build lines, on either stream.
check_run_help() {
  ./run.sh --help >/dev/null 2>"$log" || { cat "$log" >&2; echo "test.sh: ./run.sh --help failed" >&2; return 1; }
  local out err expected
  out=$(./run.sh --help 2>"$log") || { echo "test.sh: a second ./run.sh --help failed" >&2; return 1; }
  err=$(cat "$log")
  expected=$(build-run/app/tarvelo --help)
  if [ -n "$err" ] || [ "$out" != "$expected" ] || [[ "$out" != "Uso: tarvelo"* ]]; then
    echo "test.sh: a second ./run.sh --help printed more than the help" >&2
    echo "-- stdout:" >&2; echo "$out" >&2
    echo "-- stderr:" >&2; echo "$err" >&2
    summaries+=("run.sh --help: more than the help")
    return 1
  fi
  summaries+=("run.sh --help: only the help")
}

stage_normal() {
  configure_and_build build -DTARVELO_BUILD_APP=ON -DTARVELO_BUILD_TESTS=ON -DTARVELO_SANITIZE= -DTARVELO_FUZZ=OFF &&
  run_ctest normal --test-dir build --output-on-failure -j2 --timeout 900 &&
  check_run_help
}

stage_asan() {
  configure_and_build build-asan -DTARVELO_BUILD_APP=ON -DTARVELO_BUILD_TESTS=ON -DTARVELO_SANITIZE=address \
    -DTARVELO_FUZZ=OFF &&
  ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1" \
  LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_ctest asan --test-dir build-asan --output-on-failure -j2 --timeout 1800
}

stage_tsan() {
  # Qt's libraries are not instrumented: this build leaves the window out, and so builds and
  # tests exactly the engine, the core, the request handler, the session and the command line.
  configure_and_build build-tsan -DTARVELO_BUILD_APP=OFF -DTARVELO_BUILD_TESTS=ON -DTARVELO_SANITIZE=thread \
    -DTARVELO_FUZZ=OFF &&
  TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:second_deadlock_stack=1:history_size=4" \
    run_ctest tsan --test-dir build-tsan --output-on-failure -j2 --timeout 1800
}

stage_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVELO_FUZZ=ON \
    -DTARVELO_BUILD_APP=OFF -DTARVELO_BUILD_TESTS=OFF -DTARVELO_SANITIZE= >/dev/null &&
  cmake --build build-fuzz --target fuzz_targets || return 1
  tests/fuzz/run.sh --build build-fuzz | tee "$log"
  local status=${PIPESTATUS[0]}
  local line
  line=$(grep -E '^fuzz: ' "$log" | tail -n 1)
  summaries+=("fuzz: ${line:-no fuzz summary}")
  return "$status"
}

# The Debian package: built and checked by tests/package/check_package.sh when it exists.
stage_package() {
  if [ ! -x tests/package/check_package.sh ]; then
    echo "test.sh: tests/package/check_package.sh is missing" >&2
    return 1
  fi
  tests/package/check_package.sh
  local status=$?
  summaries+=("package: check_package.sh exit $status")
  return "$status"
}

source scripts/packages.sh
needed=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
for stage in "${stages[@]}"; do
  [ "$stage" = package ] && needed+=("${PACKAGE_PACKAGES[@]}")
done
scripts/deps.sh "${needed[@]}" || { echo "test.sh: installing packages failed" >&2; exit 1; }

for stage in "${stages[@]}"; do
  echo "== stage $stage"
  start=$SECONDS
  "stage_$stage"
  status=$?
  took=$((SECONDS - start))
  timings+=("$stage $((took / 60))m$((took % 60))s")
  if [ "$status" -ne 0 ]; then
    echo "== stage $stage FAILED (exit $status) after $((took / 60))m$((took % 60))s"
    report
    exit 1
  fi
  echo "== stage $stage done in $((took / 60))m$((took % 60))s"
done
report
