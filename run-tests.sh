#!/usr/bin/env bash
# Installs what is missing, builds the server, the tools and the tests, and runs
# every test. Extra arguments go to ctest (for example -R Config).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$repo/deps/deps.sh"
export CCACHE_BASEDIR=$repo
build=${VESK_BUILD_DIR:-$repo/build}
cmake -S "$repo" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
