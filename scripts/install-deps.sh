#!/usr/bin/env bash
# Installs what the build (and, with --test, the test fixtures) needs on Debian 12. Idempotent and quiet
# when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

build_pkgs=(g++ cmake make pkg-config libssl-dev libsqlite3-dev nlohmann-json3-dev
            libboost1.81-dev libldns-dev ca-certificates)
# pebble: the ACME CA and its DNS server; nginx-light: the router's web server; chromium: the console tests;
# fonts-wqy-microhei: Chinese glyphs in console screenshots; util-linux: unshare for the end-to-end runs; wrk/hyperfine/sqlite3: benchmarks and hand-built fixtures.
test_pkgs=(libgtest-dev pebble nginx-light chromium fonts-wqy-microhei util-linux openssl wrk hyperfine sqlite3 procps)

want=("${build_pkgs[@]}")
with_test=0
if [ "${1:-}" = "--test" ]; then want+=("${test_pkgs[@]}"); with_test=1; fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$with_test" = 1 ] && ! command -v node >/dev/null; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$with_test" = 1 ]; then
  cd "$here/tests/fixtures"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    npm ci --no-audit --no-fund --loglevel=error
    touch node_modules
  fi
fi
