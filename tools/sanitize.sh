#!/usr/bin/env bash
# Builds the server, the tools and the tests under a sanitizer in a build folder
# of their own and runs the tests that drive the server over loopback (the
# process, loopback and in-process server tests), the scripting tests and the
# fuzz targets.
#
#   tools/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   tools/sanitize.sh thread    ThreadSanitizer + UndefinedBehaviorSanitizer  (build-tsan/)
#
# Extra arguments go to ctest in place of the default selection (for example
# -R Query). Every sanitizer report fails its test.
#
# Under ThreadSanitizer a Lua error costs memory that is never given back: the
# system's liblua5.2 raises errors with _longjmp, which libtsan does not
# intercept, so the frames of each error that passes through a bound C++
# function stay in the checker's stack-trace store (20,000 pcall(Vector3.Dot, 1)
# reach 8 GB). A test that raises errors by the thousand grows there and not
# under AddressSanitizer: that is the checker, not a leak in the server. The
# walk of every native function is skipped in the thread build for this reason.
set -euo pipefail
kind=${1:-address}
shift || true
case $kind in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/deps/deps.sh"
export CCACHE_BASEDIR=$repo
build=$repo/$dir
cmake -S "$repo" -B "$build" -G Ninja -DVESK_SANITIZE="$kind" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The crash handler takes SIGSEGV itself (a test crashes the server on purpose).
export ASAN_OPTIONS=${ASAN_OPTIONS:-handle_segv=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tools/tsan.supp}
cd "$build"
if [ $# -eq 0 ]; then
  set -- -R 'Process|Loopback|InServer|NetGame|Join|Streaming|IncomingDatagramHook|Query|SplitPacket|fuzz_|ModuleState|PackageSearch|ProtectedWrites|ErrorText|IoLibrary|Binding|Lua'
fi
ctest --output-on-failure -j "$(nproc)" "$@"
