#!/bin/sh
# Builds the ACME libraries and the order benchmark, then runs it RUNS times (default 3) against a local Pebble.
# "overhead" is the order's wall time minus the mandated fixed wait (2 s for HTTP-01, none for DNS-01).
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
RUNS=${RUNS:-3}
if [ -z "${SKIP_CONFIGURE:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSSL_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" -j2 --target ssl_acme >/dev/null
LIBDIR=$BUILD/src
[ -d "$LIBDIR" ] || LIBDIR=$BUILD
libs=""
for l in acme/libssl_acme.a acme/libssl_acme_client.a acme/providers/libssl_acme_providers.a \
         acme/libssl_acme_catalogue.a store/libssl_store.a net/libssl_net.a cfg/libssl_cfg.a base/libssl_base.a; do
  libs="$libs $LIBDIR/$l"
done
g++ -std=c++23 -O2 -Wall -Wextra -Werror -I"$ROOT/src" -I"$ROOT/tests" "$ROOT/bench/acme/order_bench.cpp" \
  "$ROOT/tests/fixtures/pebble/pebble_fixture.cpp" $libs \
  $(pkg-config --libs ldns sqlite3 openssl) -pthread -o "$BUILD/acme_order_bench"
i=0
while [ "$i" -lt "$RUNS" ]; do
  "$BUILD/acme_order_bench"
  i=$((i + 1))
done
