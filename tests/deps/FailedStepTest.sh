#!/usr/bin/env bash
# The dependency script on a machine whose downloads fail. Each case puts a
# fake tool first on PATH and runs deps.sh into an empty folder, so nothing
# reaches the network; the script must end non-zero, name the step that
# failed and show what the tool itself said.
#
#   FailedStepTest.sh <repository> <folder holding the luabind downloads>
#
# The npm cases need the luabind source package already downloaded (deps.sh
# fetches it first); without it they are skipped.
set -uo pipefail
repo=$1
downloads=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
skipped=0

# check <case> <description> <condition...>
check() {
  local name=$1 what=$2
  shift 2
  if ! "$@"; then
    echo "FAIL $name: $what"
    failed=1
  fi
}

# run_case <case> <fake tool> <its script> <seed: luabind|none> <step> <tool's text>
run_case() {
  local name=$1 tool=$2 body=$3 seed=$4 step=$5 text=$6
  local dir=$work/$name
  mkdir -p "$dir/bin" "$dir/deps/download"
  printf '#!/bin/sh\n%s\n' "$body" > "$dir/bin/$tool"
  chmod +x "$dir/bin/$tool"
  if [ "$seed" = luabind ]; then
    if ! ls "$downloads"/luabind_* >/dev/null 2>&1; then
      echo "SKIP $name: no luabind downloads in $downloads"
      skipped=1
      return
    fi
    cp "$downloads"/luabind_* "$dir/deps/download/"
  fi
  local output rc before=$failed
  failed=0
  output=$(cd "$dir" && PATH="$dir/bin:$PATH" VESK_DEPS_DIR="$dir/deps" "$repo/deps/deps.sh" 2>&1)
  rc=$?
  check "$name" "exit code $rc, expected non-zero" test "$rc" -ne 0
  check "$name" "no line '[deps] $step failed'" grep -qxF "[deps] $step failed" <<<"$output"
  check "$name" "the tool's own text is not shown" grep -qF "$text" <<<"$output"
  check "$name" "claims to be done" test -z "$(grep -F '[deps] done' <<<"$output")"
  if [ $failed = 1 ]; then
    printf -- '--- output of %s ---\n%s\n---\n' "$name" "$output"
  fi
  [ $before = 0 ] || failed=1
}

certificate="unable to get local issuer certificate"

run_case apt_get_update apt-get \
  "echo 'E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Certificate verification failed' >&2; exit 100" \
  none "apt-get update (luabind source)" "Certificate verification failed"

run_case apt_get_source apt-get \
  'case " $* " in *" source "*) echo "E: Unable to find a source package for luabind" >&2; exit 100 ;; esac' \
  none "apt-get source luabind" "E: Unable to find a source package for luabind"

# Like npm, the fake says nothing under --silent.
run_case npm_pack npm \
  "case \" \$* \" in *' --silent '*) exit 1 ;; esac; echo 'npm error code UNABLE_TO_GET_ISSUER_CERT_LOCALLY' >&2; echo 'npm error request to https://registry.npmjs.org/raknet-native failed, reason: $certificate' >&2; exit 1" \
  luabind "npm pack raknet-native@1.2.3" "reason: $certificate"

# A download that arrives damaged (a proxy's error page, say) is refused and
# removed, so that the next run fetches it again.
run_case checksum npm \
  'echo "<html>blocked</html>" > raknet-native-1.2.3.tgz; echo raknet-native-1.2.3.tgz' \
  luabind "checksum raknet-native-1.2.3.tgz" \
  "expected c94d59e3620a3cd9e182941c9e04000d2a5d18f5cd3495158424eafab87c5ca5"
if [ -d "$work/checksum/deps/download" ] && [ $skipped = 0 ]; then
  check checksum "the damaged download is kept" test ! -e "$work/checksum/deps/download/raknet-native-1.2.3.tgz"
fi

exit $failed
