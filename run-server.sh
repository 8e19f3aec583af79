#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it in the default server
# folder (server/, which holds config.lua). Extra arguments go to the server,
# for example --bindport 8000.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/deps/build.sh"
cmake --build "$build" -j "$(nproc)" --target vesk-server
cd "$repo/server"
exec "$build/vesk-server" "$@"
