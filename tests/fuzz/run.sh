#!/usr/bin/env bash
# Runs each fuzz target for a bounded time on a copy of its seed corpus (corpus/<target>/);
# fails when any target crashes, leaks, hangs or runs out of memory. The seeds in the
# repository are never changed; new inputs, logs and crash files go to the output folder.
#
# Usage: tests/fuzz/run.sh [--seconds N] [--build DIR] [--out DIR] [TARGET...]
#   --seconds N   time per target (default 30, or FUZZ_SECONDS); longer by hand, e.g. 3600
#   --build DIR   the build folder configured with -DTARVELO_FUZZ=ON (default build-fuzz)
#   --out DIR     where runs leave their corpus, log and crash files (default DIR/fuzz-runs)
#   TARGET        names such as RequestParsing_fuzz; all targets when none is given
# A crash is reproduced with: <build>/tests/fuzz/<target> <crash file>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${FUZZ_SECONDS:-30}"
build="$root/build-fuzz"
out=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
out="${out:-$build/fuzz-runs}"
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/tests/fuzz/*_fuzz; do [ -x "$bin" ] && targets+=("$(basename "$bin")"); done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/tests/fuzz (configure with -DTARVELO_FUZZ=ON and build fuzz_targets)" >&2
  exit 1
fi

# Leaks count as failures; undefined behaviour stops the run with a stack.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

passed=0
failed=0
for name in "${targets[@]}"; do
  bin="$build/tests/fuzz/$name"
  seeds="$here/corpus/$name"
  dir="$out/$name"
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  [ -d "$seeds" ] && cp "$seeds"/* "$dir/corpus/" 2>/dev/null
  seeded=$(find "$dir/corpus" -type f | wc -l)
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
        -artifact_prefix="$dir/")
  [ -f "$here/$name.dict" ] && args+=(-dict="$here/$name.dict")
  # Requests may be as long as a whole header block: 1025 lines of 16384 bytes and the request line.
  [ "$name" = RequestParsing_fuzz ] && args+=(-max_len=16810000)
  if [ ! -x "$bin" ]; then
    echo "$name: FAILED (not built: $bin)"
    failed=$((failed + 1))
    continue
  fi
  "$bin" "${args[@]}" "$dir/corpus" >"$dir/log.txt" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.txt" | tail -n 1)
  grown=$(find "$dir/corpus" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    echo "$name: ${execs:-0} executions in ${seconds} s, corpus $seeded -> $grown inputs, no crash"
    passed=$((passed + 1))
  else
    echo "$name: FAILED (exit $rc) after ${execs:-?} executions; log $dir/log.txt"
    grep -E 'ERROR:|SUMMARY:|fuzz check failed|runtime error|Test unit written' "$dir/log.txt" | head -n 8 | sed 's/^/  /'
    for f in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [ -f "$f" ] && echo "  reproduce: $bin $f"
    done
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
