#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds into DIR; through ccache when it is installed
# (the test command builds the same sources three ways, and reruns rebuild little).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$here"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Ninja starts a unit as soon as its own inputs are there, where make waits for every library below its target:
# with two cores that keeps both busy. A folder keeps the generator it was first configured with.
generator=()
if command -v ninja >/dev/null && [ ! -e "$dir/CMakeCache.txt" ]; then generator=(-G Ninja); fi
cmake -S "$here" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
