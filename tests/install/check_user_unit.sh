#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the user unit of the headless run:
# it lands in lib/systemd/user, starts the installed program, and systemd-analyze verify
# finds nothing wrong with it (skipped, saying so, where systemd-analyze is missing).
set -euo pipefail
build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/user/tarvelo-headless.service"
test -s "$unit" || { echo "user unit check: no unit at $unit" >&2; exit 1; }
grep -q "^ExecStart=$prefix/bin/tarvelo --headless " "$unit" ||
  { echo "user unit check: ExecStart does not start $prefix/bin/tarvelo:" >&2; grep '^ExecStart' "$unit" >&2; exit 1; }
grep -q '^Type=notify$' "$unit" || { echo "user unit check: not Type=notify" >&2; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "user unit check: SKIPPED systemd-analyze verify (systemd-analyze is not installed)"
  exit 0
fi
# A user manager of its own for verify: a home and a runtime folder in the prefix; the
# manual page it names is the one installed there.
mkdir -m 0700 "$prefix/run"
out="$(HOME="$prefix" XDG_RUNTIME_DIR="$prefix/run" MANPATH="$prefix/share/man" systemd-analyze --user verify "$unit" 2>&1)" ||
  { echo "$out" >&2; exit 1; }
[ -z "$out" ] || { echo "user unit check: systemd-analyze verify said:" >&2; echo "$out" >&2; exit 1; }
echo "user unit check: unit installed, starts $prefix/bin/tarvelo, systemd-analyze verify clean"
