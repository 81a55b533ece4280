#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fixture tests (Pebble, nginx, DNS API simulations, Chromium) against
# the release build, and the static release files (scripts/release.sh) in an almost empty root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" --test
jobs=$(nproc)
"$here/scripts/build.sh" "$here/build-asan" -DSSL_SANITIZE=ON -DSSL_TESTS=ON -DSSL_TEST_SET=unit -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1
"$here/scripts/build.sh" "$here/build" -DSSL_TESTS=ON -DSSL_TEST_SET=fixture
"$here/scripts/release.sh"
status=0
(cd "$here/build-asan" && ctest -L unit --no-tests=error --output-on-failure -j "$jobs") || status=1
(cd "$here/build" && ctest -LE unit --no-tests=error --output-on-failure -j "$jobs") || status=1
exit $status
