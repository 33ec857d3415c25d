#!/usr/bin/env bash
# The real daemon at rest after its first sync (not run by CI):
#   bench/idle_daemon.sh RUNS SECONDS BUILD_DIR [BUILD_DIR...]
# Several builds (this tree's first: its bench tools make the trees) are measured side by side;
# with two, the last line is build 1's CPU over build 2's, window by window.
# For each build: a zimbrel-test-server on loopback, a fresh home with one connection, the tree
# of first_sync.sh's `tree` hard-linked into its personal folder, `zimbrel-drive-client daemon`
# until `status` shows it idle with every item. Then, with every daemon running side by side,
# it waits until each one's CPU has settled (a 5-second window under 5 ms) and samples the
# per-thread CPU (/proc/PID/task/*/schedstat, nanoseconds) over the same SECONDS of real time,
# RUNS windows in a row, each scaled to an hour, and the resident memory at the end; the threads
# are shown for the last window. Goal: <= 1 s per hour, <= 25 MiB. Beside them in each window,
# zimbrel-wake-floor gives the floor: the daemon's fixed wake-ups on the runtime with no work.
# Pin it to fixed cores from outside (taskset -c 2-5 bench/idle_daemon.sh ...).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=lib/test_server.sh
source "$here/lib/test_server.sh"
# shellcheck source-path=SCRIPTDIR source=lib/client_home.sh
source "$here/lib/client_home.sh"
# shellcheck source-path=SCRIPTDIR source=lib/rounds.sh
source "$here/lib/rounds.sh"

runs=$1
seconds=$2
shift 2
bench_builds "$@"
seed=$work/seed-tree
run_dir=$work/run-idle
servers=()
daemons=()

cleanup() {
  stop_pids "${daemons[@]}" "${servers[@]}"
  rm -rf "$run_dir"
}
trap cleanup EXIT

make_seed "${builds[0]}" "$seed" tree
entries=$(find "$seed" -mindepth 1 ! -name .done | wc -l)
echo "cores: $(taskset -cp $$ | sed 's/.*: //'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"

rm -rf "$run_dir"
for i in "${!builds[@]}"; do
  build=${builds[$i]}
  mkdir -p "$run_dir/$i/root"
  start_test_server "$build"
  servers+=("$server")
  use_client_home "$build" "$run_dir/$i/home"
  add_connection "$run_dir/$i/root"
  link_seed "$seed" "$run_dir/$i/root"
  start_daemon
  daemons+=("$daemon_pid")
  wait_synced $((entries + 1)) 900
  echo "build $((i + 1)) synced: $("$client" status)"
  # The server stays up; the next build starts its own.
  server=
done

# Nanoseconds of CPU of every thread of PID: "TID NAME NS" lines.
thread_cpu() {
  local pid=$1 t
  for t in /proc/"$pid"/task/*; do
    [ -r "$t/schedstat" ] || continue
    echo "${t##*/} $(tr ' ' '_' < "$t/comm") $(cut -d' ' -f1 "$t/schedstat" 2> /dev/null || echo 0)"
  done
}
# Nanoseconds of CPU between two thread_cpu lists, thread by thread: a thread born in between
# counts from 0, and one that ended (an idle blocking-pool thread) takes nothing away.
cpu_between() {
  awk 'NR == FNR { was[$1] = $3; next } { s += $3 - ($1 in was ? was[$1] : 0) }
    END { printf "%.0f\n", s }' <(echo "$1") <(echo "$2")
}

for i in "${!daemons[@]}"; do
  pid=${daemons[$i]}
  for _ in $(seq 24); do
    a=$(thread_cpu "$pid")
    sleep 5
    d=$(cpu_between "$a" "$(thread_cpu "$pid")")
    [ "$d" -lt 5000000 ] && break
  done
  echo "build $((i + 1)) settled: $((d / 1000)) us of CPU in the last 5 s"
done

results=$(mktemp -d)
floor=${builds[0]}/bench/zimbrel-wake-floor
declare -A before
declare -A after
for round in $(seq "$runs"); do
  for i in "${!daemons[@]}"; do
    before[$i]=$(thread_cpu "${daemons[$i]}")
  done
  # The floor in the same window: the daemon's fixed wake-ups with no work of their own.
  "$floor" wakes "$seconds" | awk '{ print $(NF - 3) }' >> "$results/floor-wakes" &
  floor_wakes=$!
  "$floor" statements "$seconds" | awk '{ print $(NF - 3) }' >> "$results/floor-statements" &
  floor_statements=$!
  sleep "$seconds"
  wait "$floor_wakes" "$floor_statements"
  line="window $round:"
  for i in "${!daemons[@]}"; do
    after[$i]=$(thread_cpu "${daemons[$i]}")
    cpu_between "${before[$i]}" "${after[$i]}" |
      awk -v s="$seconds" '{ printf "%.6f\n", $1 / 1e9 * 3600 / s }' >> "$results/hour$i"
    line+=" build $((i + 1)) $(tail -n1 "$results/hour$i") s/h;"
  done
  echo "$line"
done
for i in "${!daemons[@]}"; do
  pid=${daemons[$i]}
  echo "build $((i + 1)) (${builds[$i]}), per thread over the last ${seconds} s:"
  # A thread that ended in the window is shown as gone.
  awk -v s="$seconds" 'NR == FNR { was[$1] = $3; name[$1] = $2; next }
    { d = $3 - ($1 in was ? was[$1] : 0); sum += d; seen[$1] = 1
      printf "  %-8s %-16s %10.3f ms\n", $1, $2, d / 1e6 }
    END { for (t in was) if (!(t in seen)) printf "  %-8s %-16s gone in the window\n", t, name[t]
      printf "  total %.3f ms\n", sum / 1e6 }' \
    <(echo "${before[$i]}") <(echo "${after[$i]}")
  grep -E '^(VmRSS|VmHWM)' "/proc/$pid/status" | awk '{ printf "  %s %.1f MiB\n", $1, $2 / 1024 }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!daemons[@]}"; do
  echo "build $((i + 1)): CPU per hour $(median_range "$results/hour$i") s" \
    "(goal <= 1 s), RSS $(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/${daemons[$i]}/status") MiB"
done
echo "floor, the same wake-ups with no work: $(median_range "$results/floor-wakes") s per hour;" \
  "with the least statements: $(median_range "$results/floor-statements") s per hour"
for i in "${!daemons[@]}"; do
  [ "$i" -eq 0 ] && continue
  echo "build 1 against build $((i + 1)): CPU ratio, window by window:" \
    "$(pair_ratio "$results/hour0" "$results/hour$i")x"
done
rm -rf "$results"
