#!/bin/sh
# Builds the fuzz targets with clang 19 and libFuzzer (AddressSanitizer, UndefinedBehaviorSanitizer) and fuzzes
# each in-process for FUZZ_SECONDS (default 60) on one core, starting from its committed corpus:
#
#     bench/fuzz/run.sh [target ...]       targets: the FUZZ_TARGETS of fuzz/CMakeLists.txt (default: all)
#
# Prints per target "fuzz <target>: <execs> execs, cov <n>, <crashes> crashes, <seconds> s" and last the
# total, then merges new coverage into fuzz/corpus/<target>/ (-merge=1); a corpus grown past 500 files or
# 512 KiB is cut to the smallest set that keeps its edges (-set_cover_merge=1 -use_counters=0; hand-written
# inputs, with names that say what they show, stay). FUZZ_SECONDS=0 only does the latter. A crash, a leak or
# an input slower than 1 s stops that target and is kept in $OUT/<target>/ (default build-fuzz/findings); it
# replays with the g++ build's fuzz/fuzz_<target> <file>, and the script exits non-zero. The fuzzers run
# without a network (unshare -rn) where the system allows it: the request target drives the real service.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-fuzz}
OUT=${OUT:-$BUILD/findings}
SECONDS_EACH=${FUZZ_SECONDS:-60}
# New inputs stay small, so that the corpora (and the test command's replay of them) do too.
MAX_LEN=${FUZZ_MAX_LEN:-2048}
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

# Stacks with file and line (any llvm-symbolizer will do).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
  export ASAN_SYMBOLIZER_PATH
fi
net=
if unshare -rn true 2>/dev/null; then net="unshare -rn"; fi
status=0
total_execs=0
total_crashes=0
total_seconds=0
# Bytes of content, not the blocks the files take up.
size_kib() { find "$1" -type f -exec cat {} + | wc -c | awk '{print int(($1 + 1023) / 1024)}'; }
oversize() { [ "$(find "$1" -type f | wc -l)" -gt 500 ] || [ "$(size_kib "$1")" -gt 512 ]; }

for t in $TARGETS; do
  work="$OUT/$t"
  corpus="$ROOT/fuzz/corpus/$t"
  rm -rf "$work"
  mkdir -p "$work/new"
  log="$OUT/$t.log"
  : >"$log"
  if [ "$SECONDS_EACH" -gt 0 ]; then
    start=$(date +%s)
    # shellcheck disable=SC2086
    $net "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=1 -rss_limit_mb=2048 -max_len="$MAX_LEN" \
      -print_final_stats=1 -artifact_prefix="$work/" "$work/new" "$corpus" >"$log" 2>&1 || true
    seconds=$(( $(date +%s) - start ))
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    crashes=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \
      -o -name 'slow-unit-*' \) | wc -l)
    # Where in the run the coverage last grew tells whether it had levelled off.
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
    $net "$BUILD/fuzz/fuzz_$t" -merge=1 "$corpus" "$work/new" >>"$log" 2>&1
  fi
  if oversize "$corpus"; then
    # Merged inputs are named by their SHA-1, hand-written ones are not.
    mkdir -p "$work/min"
    # shellcheck disable=SC2086
    $net "$BUILD/fuzz/fuzz_$t" -set_cover_merge=1 -use_counters=0 "$work/min" "$corpus" >>"$log" 2>&1
    named=$(find "$corpus" -type f -regextype posix-extended ! -regex '.*/[0-9a-f]{40}' -exec sha1sum {} + | cut -c1-40)
    find "$corpus" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    for f in "$work/min"/*; do
      case " $named " in *" $(basename "$f") "*) ;; *) cp "$f" "$corpus/" ;; esac
    done
    if oversize "$corpus"; then
      echo "  fuzz/corpus/$t holds $(find "$corpus" -type f | wc -l) files, $(size_kib "$corpus") KiB even minimised"
    fi
  fi
done
echo "fuzz total: $total_execs execs, $total_crashes crashes, $total_seconds s"
exit $status
