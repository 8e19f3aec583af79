#!/usr/bin/env bash
# Builds everything with a sanitizer into build-MODE/ and runs the tests
# there. MODE is address (AddressSanitizer with UndefinedBehaviorSanitizer) or
# thread; extra arguments go to ctest, for example:
#   tools/sanitize.sh address -R 'ModuleState|PackageSearch|IoLibrary|Binding'
set -euo pipefail
mode=${1:?usage: tools/sanitize.sh address|thread [ctest arguments]}
shift
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/deps/deps.sh"
export CCACHE_BASEDIR=$repo
build=$repo/build-$mode
cmake -S "$repo" -B "$build" -G Ninja -DVESK_SANITIZE="$mode" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
# Undefined behaviour fails the test that meets it, with where it happened.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --output-on-failure -j "$(nproc)" "$@"
