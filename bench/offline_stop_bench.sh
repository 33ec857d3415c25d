#!/usr/bin/env bash
# How long the client's short commands and the daemon's stop take when the server is away
# (not run by CI):
#   bench/offline_stop_bench.sh BUILD_DIR [CLIENT ...]
# Links one connection through zimbrel-test-server on loopback, then measures every CLIENT
# (default: the build's zimbrel-drive-client; give an older build's executable beside it as the
# anchor) against two servers that never answer:
#   refused    the server is gone: connecting to its port is refused at once;
#   blackhole  the server is stopped with SIGSTOP: connections are accepted by the kernel and
#              never answered.
# Figures: each short command's wall time (minimum, median and maximum of RUNS runs, default
# 3), and the time from SIGTERM to the daemon's exit when the signal comes 1 s, 5 s and 20 s
# after its start. A command still running after BOUND seconds (default 30), or a daemon after
# STOP_BOUND seconds (default 200), is killed and shown as ">BOUND".
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/test_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/test_server.sh"
build=$1
shift
clients=("$@")
[ "${#clients[@]}" -gt 0 ] || clients=("$build/clients/linux/zimbrel-drive-client")
runs=${RUNS:-3}
bound=${BOUND:-30}
stop_bound=${STOP_BOUND:-200}
work=$(mktemp -d /var/tmp/zimbrel-offline-bench.XXXXXX)
cleanup() {
  if [ -n "${server:-}" ]; then kill -CONT "$server" 2>/dev/null || true; fi
  stop_test_server
  rm -rf "$work"
}
trap cleanup EXIT

export ZIMBREL_DRIVE_HOME="$work/home" ZIMBREL_DRIVE_SECRETS=file
export ZIMBREL_DRIVE_PASSWORD=$test_password HOME="$work"
now_ns() { date +%s%N; }
ms_since() { echo $(( ($(now_ns) - $1) / 1000000 )); }

# One linked connection with one synced file to pin.
start_test_server "$build"
port=${base##*:}
"${clients[0]}" add-account "$base" "$test_user" --root "$work/root" --device bench > /dev/null
id=$("${clients[0]}" list | awk '{ print $1; exit }')
"${clients[0]}" sync-now "$id" --wait > /dev/null
personal=$(find "$work/root" -mindepth 1 -maxdepth 1 -type d | head -n1)
echo pinned > "$personal/pin.txt"
"${clients[0]}" sync-now "$id" --wait > /dev/null
stop_test_server
server=

# Runs one command under the bound; prints its milliseconds, or ">BOUND".
time_command() {
  local start
  start=$(now_ns)
  if timeout -s KILL "$bound" "$@" > /dev/null 2>&1 || [ $? -ne 137 ]; then
    ms_since "$start"
  else
    echo ">${bound}000"
  fi
}

# "min median max" of the numbers (or >N) given.
summary() {
  printf '%s\n' "$@" | awk '{ v = $1; sub(/^>/, "", v); print v, $1 }' | sort -n |
    awk '{ a[NR] = $2 } END { print a[1], a[int((NR + 1) / 2)], a[NR] }'
}

# The daemon's exit after a SIGTERM `delay` seconds after its start: milliseconds, or ">BOUND"
# when it had to be killed. `timeout` hands the SIGTERM on to the daemon.
time_stop() {
  local client=$1 delay=$2 daemon start ms status=0
  timeout -s KILL "$((delay + stop_bound))" "$client" daemon > /dev/null 2>&1 &
  daemon=$!
  sleep "$delay"
  start=$(now_ns)
  kill -TERM "$daemon"
  wait "$daemon" || status=$?
  ms=$(ms_since "$start")
  if [ "$status" -eq 137 ]; then echo ">${stop_bound}000"; else echo "$ms"; fi
}

measure() {
  local condition=$1 client figures words
  local -a spread
  local -a commands=(
    "list" "status" "pause" "resume" "mode $id all-local" "exclusions $id show" "conflicts"
    "pin $personal/pin.txt" "unpin $personal/pin.txt")
  for client in "${clients[@]}"; do
    echo "== $condition: $client"
    for words in "${commands[@]}"; do
      figures=()
      for _ in $(seq "$runs"); do
        # shellcheck disable=SC2086  # the words of the command
        figures+=("$(time_command "$client" $words)")
      done
      read -r -a spread <<< "$(summary "${figures[@]}")"
      printf '%-16s min %8s ms  median %8s ms  max %8s ms\n' \
        "$(echo "$words" | awk '{ print $1 }')" "${spread[0]}" "${spread[1]}" "${spread[2]}"
    done
    for delay in 1 5 20; do
      printf 'daemon, SIGTERM at %2d s    stop %8s ms\n' "$delay" "$(time_stop "$client" "$delay")"
    done
  done
}

measure refused

# The same port, answered by nobody: a server that accepts and then never runs again.
start_test_server "$build" --port "$port"
kill -STOP "$server"
measure blackhole
