#!/usr/bin/env bash
# compile_times.sh SOURCE_DIR BUILD_DIR [TARGETS] [cmake options...]: a cold build (no ccache) of TARGETS (a
# space-separated list of targets or object files; default all) into a fresh BUILD_DIR, every compile and link
# timed by a launcher. Prints the build's CPU time (user+sys
# of every compiler and linker run) and the ten translation units that cost the most CPU.
# CPU time rather than wall time: the machine is shared, other builds run beside this one.
set -euo pipefail
src=$(cd "$1" && pwd); dir=$2; target=${3:-all}; shift 3 || shift $#
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$dir"; mkdir -p "$dir"
log="$dir/compile-times.log"; : > "$log"
export CCACHE_DISABLE=1 SSL_TIME_LOG="$log"
cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER_LAUNCHER="$here/time_one.sh" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$here/time_one.sh" -DCMAKE_CXX_LINKER_LAUNCHER="$here/time_one.sh" "$@" >/dev/null
# shellcheck disable=SC2086 # a list of targets
nice cmake --build "$dir" -j "${JOBS:-2}" --target $target >/dev/null
awk '{cpu += $1} END {printf "build CPU time (user+sys): %.1f s over %d compiler runs\n", cpu, NR}' "$log"
echo "ten costliest units (CPU s):"
sort -rn "$log" | head -10 | awk -v src="$src/" -v dir="$dir/" '{sub(src, "", $2); sub(dir, "", $2); printf "  %6.1f  %s\n", $1, $2}'
