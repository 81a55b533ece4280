#!/usr/bin/env bash
# Installs what is missing, builds and runs the plug-in with everything it writes under ./run-data, so a
# newcomer can try it without touching the router's system paths. Extra settings pass through the environment.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build-run" -DSSL_TESTS=OFF
data="$here/run-data"
mkdir -p "$data/ssl"
export APP_DATA_DIR="${APP_DATA_DIR:-$data/data}"
export SSL_CONF_DIR="${SSL_CONF_DIR:-$data/ssl}"
export TARVO_FUNC_API="${TARVO_FUNC_API:-$data/func_api.sh}"
exec "$here/build-run/src/app/ssl-plugin" "$@"
