#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it in the default server
# folder (server/, which holds config.lua). Extra arguments go to the server,
# for example --bindport 8000.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$repo/deps/deps.sh"
export CCACHE_BASEDIR=$repo
build=${VESK_BUILD_DIR:-$repo/build}
cmake -S "$repo" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target vesk-server
cd "$repo/server"
exec "$build/vesk-server" "$@"
