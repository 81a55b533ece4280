#!/bin/sh
# Builds the plug-in and the renewal soak (CMake target renewal_soak, without the tests' crash points), then
# renews one configuration RENEWALS times in one plug-in process against a local Pebble with installation into
# nginx, sampling every STEP renewals after the first WARM. Run as root (a private mount namespace), niced:
#   nice -n 10 bench/soak/run.sh [renewals=300] [step=10] [warm=20]
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
if [ -z "${SKIP_CONFIGURE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSSL_TESTS=OFF -DSSL_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" -j2 --target renewal_soak >/dev/null
exec "$BUILD/bench/renewal_soak" "${1:-300}" "${2:-10}" "${3:-20}"
