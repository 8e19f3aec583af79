#!/usr/bin/env bash
# Load bench: the real server binary in a temporary folder on loopback, with
# its tick statistics on (VESK_TICK_STATS), and vesk-loadbot against it. The
# loadbot prints the server's CPU time per second, tick durations and sleep
# values, bytes sent per bot per second and resident memory per bot for the
# measuring window. The run stops by itself; the server is stopped after it.
#
#   tools/loadbot/bench.sh                       500 bots, 30 s window
#   tools/loadbot/bench.sh --bots 1000 --duration 60 --spread 2000
#   tools/loadbot/bench.sh --cores 2 --thin --bots 5000 --spread 9000
#
# --cores N pins the server to the first N processors this script may use
# (taskset) and the bots to the others, so that neither takes the other's
# time. Every other argument goes to vesk-loadbot (see vesk-loadbot --help);
# --thin there gives thin bots, thousands per process. Environment:
#   VESK_BUILD_DIR  build folder (default: build/ of the repository)
#   BENCH_PORT      UDP port on 127.0.0.1 (default: a free one)
#   BENCH_CONFIG    extra lines for the server's config.lua
#   BENCH_KEEP      set to keep the temporary folder (server log, tick file,
#                   per-bot report)
#   BENCH_SERVER_CPUS, BENCH_BOT_CPUS
#                   taskset lists for the server and the bots, instead of
#                   the split --cores makes
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VESK_BUILD_DIR:-$repo/build}
cmake --build "$build" --target vesk-server vesk-loadbot >/dev/null
server_binary=$build/vesk-server
loadbot=$build/tools/vesk-loadbot

# --cores is the script's own; the rest goes to the loadbot.
cores=
args=()
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --cores=*) cores=${1#--cores=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

# The processors this script may use, one per line.
cpu_list() {
  local mask list=() part from to
  mask=$(taskset -pc $$ | sed 's/.*: //')
  IFS=, read -ra parts <<<"$mask"
  for part in "${parts[@]}"; do
    from=${part%-*}
    to=${part#*-}
    for ((c = from; c <= to; c++)); do list+=("$c"); done
  done
  printf '%s\n' "${list[@]}"
}
server_cpus=${BENCH_SERVER_CPUS:-}
bot_cpus=${BENCH_BOT_CPUS:-}
if [ -n "$cores" ]; then
  mapfile -t cpus < <(cpu_list)
  ((cores > 0 && cores < ${#cpus[@]})) || { echo "--cores must leave a processor for the bots (${#cpus[@]} here)"; exit 2; }
  [ -n "$server_cpus" ] || server_cpus=$(IFS=,; echo "${cpus[*]:0:cores}")
  [ -n "$bot_cpus" ] || bot_cpus=$(IFS=,; echo "${cpus[*]:cores}")
fi
server_pin=()
bot_pin=()
[ -z "$server_cpus" ] || server_pin=(taskset -c "$server_cpus")
[ -z "$bot_cpus" ] || bot_pin=(taskset -c "$bot_cpus")

# 500 bots and a 30 s window unless the arguments say otherwise.
bots=
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[$i]} in
    --bots) bots=${args[$((i + 1))]} ;;
    --bots=*) bots=${args[$i]#--bots=} ;;
  esac
done
[ -n "$bots" ] || { bots=500; args+=(--bots 500); }
[[ " ${args[*]} " == *" --duration"* ]] || args+=(--duration 30)

port_in_use() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -q ":$hex " /proc/net/udp
}
port=${BENCH_PORT:-}
if [ -z "$port" ]; then
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" || break
  done
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 200); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  if [ -n "${BENCH_KEEP:-}" ]; then
    echo "kept $dir"
  else
    rm -rf "$dir"
  fi
}
trap cleanup EXIT

cat >"$dir/config.lua" <<EOF
Server = { BindIP = "127.0.0.1", BindPort = $port, Name = "bench", MaxPlayers = $((bots + 16)) }
${BENCH_CONFIG:-}
EOF

# The server writes server.log itself; its console goes beside it.
(cd "$dir" && VESK_TICK_STATS="$dir/ticks.txt" exec "${server_pin[@]}" "$server_binary" </dev/null >"$dir/console.txt" 2>&1) &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q "Server started up successfully" "$dir/console.txt" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$dir/console.txt"; exit 1; }
  sleep 0.1
done
grep -q "Server started up successfully" "$dir/console.txt" || { echo "server did not start"; exit 1; }

echo "server pid $server_pid on 127.0.0.1:$port${server_cpus:+ (processors $server_cpus)}; vesk-loadbot ${args[*]}${bot_cpus:+ (processors $bot_cpus)}"
status=0
"${bot_pin[@]}" "$loadbot" --host 127.0.0.1 --port "$port" --server-pid "$server_pid" --tick-file "$dir/ticks.txt" \
  --report "$dir/report.txt" "${args[@]}" || status=$?
echo "server log: $(grep -c 'joined the server' "$dir/console.txt") joins, $(grep -c '\[error\]' "$dir/console.txt") errors"
exit $status
