#!/usr/bin/env bash
# Installs what the build needs on Debian 12; with --release also what scripts/release.sh needs (the arm64
# cross toolchain, the static :arm64 libraries); with --test also the test fixtures (which include running the
# release files); with --fuzz also clang 19 and libFuzzer for bench/fuzz/run.sh (clang 14 cannot compile
# libstdc++ 12's std::expected). Idempotent and quiet when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

build_pkgs=(g++ cmake make ninja-build pkg-config libssl-dev libsqlite3-dev nlohmann-json3-dev
            libboost1.81-dev libldns-dev ca-certificates)
# pebble: the ACME CA and its DNS server; nginx-light: the router's web server; chromium: the console tests;
# fonts-wqy-microhei: Chinese glyphs in console screenshots; util-linux: unshare for the end-to-end runs; wrk/hyperfine/sqlite3: benchmarks and hand-built fixtures.
# knot, knot-dnsutils, unbound: real name servers, dynamic updates and the recursive resolver of the DNS-01 tests.
test_pkgs=(libgtest-dev ccache pebble knot knot-dnsutils unbound nginx-light chromium fonts-wqy-microhei util-linux openssl wrk hyperfine sqlite3 procps)

# The release files: static archives for both machines, the cross compiler, and for their tests the arm64
# emulator and a static shell for the stand-in control program inside the empty root.
release_pkgs=(crossbuild-essential-arm64 libssl-dev:arm64 libsqlite3-dev:arm64 libldns-dev:arm64
              qemu-user-static busybox-static)

# The in-process fuzzers: clang 19 with libFuzzer and the sanitizer runtimes, against g++ 12's libstdc++.
fuzz_pkgs=(clang-19 libfuzzer-19-dev libclang-rt-19-dev)

want=("${build_pkgs[@]}")
with_test=0
with_release=0
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}" "${release_pkgs[@]}"); with_test=1; with_release=1 ;;
  --release) want+=("${release_pkgs[@]}"); with_release=1 ;;
  --fuzz) want+=("${fuzz_pkgs[@]}") ;;
esac
if [ "$with_release" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$with_test" = 1 ] && ! command -v node >/dev/null; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # libldns-dev of both architectures ship one documentation file that differs; it is not needed.
  apt-get install -y -qq --no-install-recommends -o 'DPkg::Options::=--path-exclude=/usr/share/doc/libldns-dev/*' \
    "${missing[@]}" >/dev/null
fi

if [ "$with_test" = 1 ]; then
  cd "$here/tests/fixtures"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --no-audit --no-fund --loglevel=error
    touch node_modules
  fi
fi
