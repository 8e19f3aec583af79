# Sourced by run-tests.sh and run-server.sh: installs what is missing, then
# configures the build folder. Sets repo and build.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/deps/deps.sh"
export CCACHE_BASEDIR=$repo
build=${VESK_BUILD_DIR:-$repo/build}
cmake -S "$repo" -B "$build" -G Ninja >/dev/null
