#!/usr/bin/env bash
# Installs what is missing, builds the server, the tools and the tests, and runs
# every test. Extra arguments go to ctest (for example -R Config).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/deps/build.sh"
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
