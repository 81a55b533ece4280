#!/bin/sh
# Builds the fuzz targets with clang 19 and libFuzzer (AddressSanitizer, UndefinedBehaviorSanitizer) and fuzzes
# each in-process for FUZZ_SECONDS (default 60) on one core, starting from its committed corpus:
#
#     bench/fuzz/run.sh [target ...]       targets: the FUZZ_TARGETS of fuzz/CMakeLists.txt (default: all)
#
# Prints per target "fuzz <target>: <execs> execs, cov <n>, <crashes> crashes, <seconds> s" and last the
# total, then merges new coverage into fuzz/corpus/<target>/ (-merge=1). A crash, leak, or an input slower than
# 1 s stops that target and is kept in $OUT/<target>/ (default build-fuzz/findings); it replays with the g++
# build's fuzz/fuzz_<target> <file>, and the script exits non-zero. The fuzzers run without a network
# (unshare -rn) where the system allows it: the request target drives the real service.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-fuzz}
OUT=${OUT:-$BUILD/findings}
SECONDS_EACH=${FUZZ_SECONDS:-60}
ALL=$(sed -n 's/^set(FUZZ_TARGETS \(.*\))$/\1/p' "$ROOT/fuzz/CMakeLists.txt")
TARGETS=${*:-$ALL}

"$ROOT/scripts/install-deps.sh" --fuzz
launcher=
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$ROOT"
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
generator=
if command -v ninja >/dev/null && [ ! -e "$BUILD/CMakeCache.txt" ]; then generator="-G Ninja"; fi
# shellcheck disable=SC2086 # word splitting of the optional arguments is meant
CC=clang-19 CXX=clang++-19 cmake -S "$ROOT" -B "$BUILD" $generator $launcher -DSSL_TESTS=OFF -DSSL_FUZZ_LIBFUZZER=ON \
  -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" -DCMAKE_C_FLAGS=-O1 >/dev/null
for t in $TARGETS; do
  cmake --build "$BUILD" -j "$(nproc)" --target "fuzz_$t" >/dev/null
done

net=
if unshare -rn true 2>/dev/null; then net="unshare -rn"; fi
status=0
total_execs=0
total_crashes=0
total_seconds=0
for t in $TARGETS; do
  work="$OUT/$t"
  rm -rf "$work"
  mkdir -p "$work/new"
  log="$OUT/$t.log"
  start=$(date +%s)
  # shellcheck disable=SC2086
  $net "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/new" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1 || true
  seconds=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  crashes=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \
    -o -name 'slow-unit-*' \) | wc -l)
  # The run's share of executions after which the coverage last grew tells whether it had levelled off.
  last_new=$(grep -E '^#[0-9]+[[:space:]]+(NEW|REDUCE)' "$log" | tail -n 1 | sed 's/^#\([0-9]*\).*/\1/')
  echo "fuzz $t: ${execs:-0} execs, cov ${cov:-0}, $crashes crashes, $seconds s (coverage last grew at #${last_new:-0})"
  total_execs=$((total_execs + ${execs:-0}))
  total_crashes=$((total_crashes + crashes))
  total_seconds=$((total_seconds + seconds))
  if [ "$crashes" -gt 0 ] || [ -z "$execs" ]; then
    echo "  see $log and $work/"
    status=1
    continue
  fi
  # shellcheck disable=SC2086
  $net "$BUILD/fuzz/fuzz_$t" -merge=1 "$ROOT/fuzz/corpus/$t" "$work/new" >>"$log" 2>&1
  files=$(find "$ROOT/fuzz/corpus/$t" -type f | wc -l)
  kib=$(du -sk "$ROOT/fuzz/corpus/$t" | cut -f1)
  if [ "$files" -gt 500 ] || [ "$kib" -gt 512 ]; then
    echo "  fuzz/corpus/$t holds $files files, $kib KiB: above 500 files or 512 KiB, minimise it"
  fi
done
echo "fuzz total: $total_execs execs, $total_crashes crashes, $total_seconds s"
exit $status
