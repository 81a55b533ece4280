#!/bin/sh
# Builds the order benchmark (CMake target acme_order_bench, without the tests' crash points), then runs it
# RUNS times (default 3) against a local Pebble, for the key types in KEY_TYPES (default "rsa2048 ec256").
# "overhead" is the order's wall time minus the mandated fixed wait (2 s for HTTP-01, none for DNS-01).
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
RUNS=${RUNS:-3}
if [ -z "${SKIP_CONFIGURE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSSL_TESTS=OFF -DSSL_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" -j2 --target acme_order_bench >/dev/null
i=0
while [ "$i" -lt "$RUNS" ]; do
  "$BUILD/bench/acme_order_bench"
  i=$((i + 1))
done
