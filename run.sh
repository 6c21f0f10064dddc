#!/usr/bin/env bash
# Installs what is missing, builds Tarvelo and starts it. Extra arguments go to tarvelo.
# Builds in build-run (release, no tests), a folder of its own: ./test.sh uses others.
# The build is quiet: its output is shown only when it fails, so that what follows is
# Tarvelo's own.
set -euo pipefail
invoked="$0"
cd "$(dirname "$0")"
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" >&2

log="$(mktemp)"
build_failed() {
  cat "$log" >&2
  rm -f "$log"
  echo "No se pudo compilar Tarvelo: arriba está la salida de la compilación." >&2
  exit 1
}
[ -f build-run/build.ninja ] ||
  echo "Compilando Tarvelo por primera vez (tarda unos minutos)..." >&2
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELO_BUILD_APP=ON -DTARVELO_BUILD_TESTS=OFF \
  -DTARVELO_SANITIZE= -DTARVELO_FUZZ=OFF >"$log" 2>&1 || build_failed
cmake --build build-run --target tarvelo >>"$log" 2>&1 || build_failed
rm -f "$log"

# Port 80 needs the right to bind privileged ports; grant it to the built binary when we can.
if [ "$(id -u)" -eq 0 ]; then setcap cap_net_bind_service=+ep build-run/app/tarvelo 2>/dev/null || true
elif command -v sudo >/dev/null; then sudo -n setcap cap_net_bind_service=+ep build-run/app/tarvelo 2>/dev/null || true
fi
# The hints Tarvelo prints name the command that started it: this script, as it was called.
export TARVELO_COMMAND="$invoked"
exec build-run/app/tarvelo "$@"
