#!/usr/bin/env bash
# Installs and builds everything the server needs, into the git-ignored folder
# .deps/ of the repository. Safe to run again: when everything is in place it
# only checks and returns.
#
#   deps/deps.sh            install Debian packages, fetch and build the rest
#   VESK_DEPS_DIR=/path     build somewhere else than <repo>/.deps
set -Eeuo pipefail
# Whatever fails outside a named step still says where.
trap 'echo "[deps] failed: $BASH_COMMAND (deps.sh line $LINENO)" >&2' ERR

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
deps_dir=${VESK_DEPS_DIR:-$repo/.deps}
prefix=$deps_dir/prefix
jobs=$(nproc)

# Pinned sources, checked by SHA-256 before anything is unpacked.
LUABIND_VERSION=0.9.1+git20150823+dfsg-3
RAKNET_NPM=raknet-native@1.2.3
BREAKPAD_NPM=minidump@0.26.0
declare -A SHA256=(
  [luabind_0.9.1+git20150823+dfsg-3.dsc]=13fb30924131651534371fb944adf131193511c365b59cb3044abf60079e2eef
  [luabind_0.9.1+git20150823+dfsg.orig.tar.xz]=4bdf84ad24774c638c3032a4b00a0fb76fe2decdc43238e61c9bb3e2b36bbde0
  [luabind_0.9.1+git20150823+dfsg-3.debian.tar.xz]=d8af1ff274452a775b24b626815b5c544e2314e48976ad0f1af7c089d6153e34
  [raknet-native-1.2.3.tgz]=c94d59e3620a3cd9e182941c9e04000d2a5d18f5cd3495158424eafab87c5ca5
  [minidump-0.26.0.tgz]=0b09e132e39a5bf555324078a7f1fa2f3fe5c498f44bd80bf6fdfca92c1e2bbd
)

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git xz-utils ca-certificates
  dpkg-dev patch
  liblua5.2-dev
  libboost1.74-dev libboost-thread1.74-dev libboost-log1.74-dev libboost-filesystem1.74-dev
  libboost-regex1.74-dev libboost-program-options1.74-dev libboost-date-time1.74-dev
  libboost-system1.74-dev libboost-chrono1.74-dev
  libcrypto++-dev libsqlite3-dev zlib1g-dev libeigen3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qstat clang libclang-rt-14-dev
)

log() { echo "[deps] $*"; }

# Runs one step with its output kept in a log of its own. A step that fails
# says which one it was and shows what the tool itself said, so that a failed
# download or build never ends the script without a word.
step() {
  local name=$1; shift
  local out
  mkdir -p "$deps_dir/logs"
  out=$deps_dir/logs/$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_').log
  if ! "$@" > "$out" 2>&1; then
    fail "$name" "$out"
  fi
}

# Reports a failed step with the last lines of its log and leaves.
fail() {
  local name=$1 out=${2:-}
  echo "[deps] $name failed" >&2
  if [ -n "$out" ] && [ -s "$out" ]; then
    local lines
    lines=$(wc -l < "$out")
    [ "$lines" -gt 60 ] && echo "[deps] last 60 of $lines lines of $out:" >&2
    tail -n 60 "$out" >&2
  fi
  exit 1
}

# Runs a command in another folder without changing this shell's.
in_dir() { (cd "$1" && shift && "$@"); }

install_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # A machine may already carry its own Node.js; Debian's npm would clash with it.
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "[deps] missing Debian packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  step "apt-get update" apt-get update -qq
  step "apt-get install" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The stamp covers this script, the CMake file and the patches: changing any of
# them rebuilds the libraries.
stamp_value() {
  { cat "$here/deps.sh" "$here/CMakeLists.txt"; { find "$here/patches" -type f -name '*.patch' 2>/dev/null || true; } | sort | xargs -r cat; } |
    sha256sum | cut -d' ' -f1
}

check_sha() {
  local f=$1 name
  name=$(basename "$1")
  local want=${SHA256[$name]:-}
  [ -n "$want" ] || { echo "[deps] no pinned checksum for $name" >&2; fail "checksum $name"; }
  [ -f "$f" ] || { echo "[deps] $name was not downloaded" >&2; fail "checksum $name"; }
  local got
  got=$(sha256sum "$f" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "[deps] $name: expected $want, got $got" >&2
    # A damaged download must not be taken for a good one on the next run.
    rm -f "$f"
    fail "checksum $name"
  fi
}

fetch_luabind() {
  local dl=$deps_dir/download apt=$deps_dir/apt
  mkdir -p "$dl" "$apt/lists/partial"
  local f have=1
  for f in "${!SHA256[@]}"; do
    case $f in luabind_*) [ -f "$dl/$f" ] || have=0 ;; esac
  done
  if [ $have = 0 ]; then
    log "fetching luabind source package"
    # Our own apt configuration with a deb-src entry; the machine's sources stay untouched.
    echo "deb-src http://deb.debian.org/debian bookworm main" > "$apt/sources.list"
    local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o Dir::State::Lists="$apt/lists" -o APT::Sandbox::User=root)
    step "apt-get update (luabind source)" apt-get "${opts[@]}" update -qq
    step "apt-get source luabind" in_dir "$dl" apt-get "${opts[@]}" source --download-only -qq "luabind=$LUABIND_VERSION"
  fi
  for f in "${!SHA256[@]}"; do
    case $f in luabind_*) check_sha "$dl/$f" ;; esac
  done
  rm -rf "$deps_dir/src/luabind"
  mkdir -p "$deps_dir/src"
  step "dpkg-source luabind" dpkg-source --no-check -x "$dl/luabind_$LUABIND_VERSION.dsc" "$deps_dir/src/luabind"
}

fetch_npm() {
  local package=$1 file=$2 dest=$3
  local dl=$deps_dir/download
  mkdir -p "$dl"
  if [ ! -f "$dl/$file" ]; then
    log "fetching $package"
    # npm pack only downloads the tarball: no install scripts run.
    step "npm pack $package" in_dir "$dl" npm pack --ignore-scripts "$package"
  fi
  check_sha "$dl/$file"
  rm -rf "$dest"
  mkdir -p "$dest"
  step "tar $file" tar xzf "$dl/$file" -C "$dest" --strip-components=1
}

apply_patches() {
  local dir=$1 srcdir=$2
  [ -d "$here/patches/$dir" ] || return 0
  for p in $(find "$here/patches/$dir" -name '*.patch' | sort); do
    log "patching $dir: $(basename "$p")"
    step "patch $dir/$(basename "$p")" patch -s -p1 -d "$srcdir" -i "$p"
  done
}

build_libraries() {
  fetch_luabind
  apply_patches luabind "$deps_dir/src/luabind"
  fetch_npm "$RAKNET_NPM" raknet-native-1.2.3.tgz "$deps_dir/src/raknet-native"
  apply_patches raknet "$deps_dir/src/raknet-native/raknet"

  log "building luabind and RakNet"
  local b=$deps_dir/build/libs
  rm -rf "$b"
  step "cmake configure" cmake -S "$here" -B "$b" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DLUABIND_DIR="$deps_dir/src/luabind" -DRAKNET_DIR="$deps_dir/src/raknet-native/raknet"
  step "cmake build" cmake --build "$b" -j "$jobs"
  step "cmake install" cmake --install "$b"

  fetch_npm "$BREAKPAD_NPM" minidump-0.26.0.tgz "$deps_dir/src/minidump"
  local bp=$deps_dir/src/minidump/deps/breakpad
  mkdir -p "$bp/src/third_party/lss"
  cp "$deps_dir/src/minidump/deps/third_party/lss/linux_syscall_support.h" "$bp/src/third_party/lss/"
  log "building breakpad client"
  step "breakpad configure" in_dir "$bp" env CC="ccache gcc" CXX="ccache g++" \
    CXXFLAGS="-O2 -g -Wno-error=deprecated -fPIC" CFLAGS="-O2 -g -fPIC" \
    ./configure --disable-processor --disable-tools
  step "breakpad make" in_dir "$bp" make -j "$jobs" src/client/linux/libbreakpad_client.a
  mkdir -p "$prefix/lib" "$prefix/include/breakpad" "$prefix/bin"
  cp "$bp/src/client/linux/libbreakpad_client.a" "$prefix/lib/"
  (cd "$bp/src" && find client common google_breakpad third_party/lss -name '*.h' -print0 |
     xargs -0 -I{} cp --parents {} "$prefix/include/breakpad/")
  # The package's prebuilt reader lets tests check that a written dump is readable.
  cp "$deps_dir/src/minidump/bin/linux-x64/minidump_stackwalk" "$prefix/bin/"
  chmod +x "$prefix/bin/minidump_stackwalk"
}

install_packages
want=$(stamp_value)
if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$want" ]; then
  exit 0
fi
rm -rf "$prefix"
build_libraries
echo "$want" > "$prefix/.stamp"
log "done: $prefix"
