#!/bin/sh
# Fuzzes each target with afl++ for FUZZ_SECONDS each (default 300),
# starting from the committed corpus, and prints per target: executions, time, crashes and hangs.
#
#     bench/fuzz/run.sh [target ...]        targets: request json sealed acme vendor dns (default: all)
#
# Findings stay in $OUT (default build-fuzz/findings/<target>); a crash there replays with
# build-fuzz/fuzz/fuzz_<target> <file>. Add the input to fuzz/corpus/<target>/ once fixed.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-fuzz}
OUT=${OUT:-$BUILD/findings}
SECONDS_EACH=${FUZZ_SECONDS:-300}
TARGETS=${*:-request json sealed acme vendor dns}

if ! command -v afl-fuzz >/dev/null || ! command -v afl-g++-fast >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi
# afl++'s GCC plugin instruments g++ code (clang 14 cannot compile libstdc++ 12's std::expected). Debian's
# plugin refuses a gcc whose build differs from the one it was made for; then the classic assembler
# instrumentation of afl-g++ (GCC mode) does the same job, only slower.
CC=afl-gcc-fast CXX=afl-g++-fast PERSISTENT=ON
probe=$(mktemp -d)
printf '#include <expected>\nint main(){std::expected<int,int> e=0; return *e;}\n' >"$probe/t.cpp"
if ! afl-g++-fast -std=c++23 -o "$probe/t" "$probe/t.cpp" >/dev/null 2>&1; then
  CC=afl-gcc CXX=afl-g++
  PERSISTENT=OFF
  export AFL_CC_COMPILER=GCC
  echo "afl-g++-fast cannot build here; using afl-g++ in GCC mode"
fi
rm -rf "$probe"
rm -f "$BUILD/CMakeCache.txt"
CC=$CC CXX=$CXX cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSSL_TESTS=ON -DSSL_FUZZ_PERSISTENT=$PERSISTENT \
  -DSSL_TEST_SET=unit >/dev/null
for t in $TARGETS; do
  cmake --build "$BUILD" -j2 --target "fuzz_$t" >/dev/null
done

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
printf '%-8s %12s %8s %8s %6s\n' target execs seconds crashes hangs
for t in $TARGETS; do
  rm -rf "$OUT/$t"
  mkdir -p "$OUT/$t"
  # The request target talks to a listener thread over loopback: give each input time and memory to spare.
  timeout $((SECONDS_EACH + 60)) afl-fuzz -V "$SECONDS_EACH" -t 10000+ -m none -i "$ROOT/fuzz/corpus/$t" \
    -o "$OUT/$t" -- "$BUILD/fuzz/fuzz_$t" >"$OUT/$t.log" 2>&1 || true
  stats="$OUT/$t/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "$t: afl-fuzz did not run, see $OUT/$t.log"
    continue
  fi
  val() { sed -n "s/^$1 *: *//p" "$stats"; }
  printf '%-8s %12s %8s %8s %6s\n' "$t" "$(val execs_done)" "$(( $(val last_update) - $(val start_time) ))" \
    "$(val saved_crashes)" "$(val saved_hangs)"
done
