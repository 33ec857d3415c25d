#!/usr/bin/env bash
# The full scan of an unchanged tree of 100,000 files in 1,000 folders by the real programs,
# beside `find ROOT -printf '%s %T@\n'` over the same tree (not run by CI):
#   bench/full_scan.sh RUNS BUILD_DIR [BUILD_DIR...]
# Several builds (this tree's first: its bench tools make the trees) are measured in turn; with
# two, the last lines are build 1's times over build 2's, pair by pair.
# For each build: a zimbrel-test-server on loopback, a fresh home with one connection, the tree
# hard-linked into its personal folder and synced once by the daemon, which is then stopped.
# (a) as a user runs it: `zimbrel-drive-client sync-now --wait` with no daemon, a whole process;
# (b) one pass inside a running daemon: `sync-now` leaves its command for the daemon, whose
#     pass (the full pass with its scan) is timed by the daemon's own writes to its state
#     database (zimbrel-daemon-probe).
# Rounds take `find` and the builds in turn. Goal: <= 2x find, in both. Pin it to fixed cores
# from outside (taskset -c 2-5 bench/full_scan.sh ...).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=lib/test_server.sh
source "$here/lib/test_server.sh"
# shellcheck source-path=SCRIPTDIR source=lib/client_home.sh
source "$here/lib/client_home.sh"
# shellcheck source-path=SCRIPTDIR source=lib/rounds.sh
source "$here/lib/rounds.sh"

runs=$1
shift
bench_builds "$@"
seed=$work/seed-scan
run_dir=$work/run-scan
servers=()
server_outs=()
bases=()
daemons=()

cleanup() {
  stop_pids "${daemons[@]}" "${servers[@]}"
  rm -f "${server_outs[@]}"
  rm -rf "$run_dir"
}
trap cleanup EXIT

make_seed "${builds[0]}" "$seed" small 1000 100 16 64
entries=$(find "$seed" -mindepth 1 ! -name .done | wc -l)
echo "tree: $entries entries; cores: $(taskset -cp $$ | sed 's/.*: //');" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

rm -rf "$run_dir"
for i in "${!builds[@]}"; do
  build=${builds[$i]}
  mkdir -p "$run_dir/$i/root"
  start_test_server "$build"
  servers+=("$server")
  server_outs+=("$server_out")
  bases+=("$base")
  use_client_home "$build" "$run_dir/$i/home"
  add_connection "$run_dir/$i/root"
  link_seed "$seed" "$run_dir/$i/root"
  t0=$(now)
  start_daemon
  wait_synced $((entries + 1)) 3600
  echo "build $((i + 1)) synced in $(echo "$(now) - $t0" | bc -l | xargs printf '%.1f') s:" \
    "$("$client" status)"
  stop_daemon
  server=
done

# Switches the client's environment to build I's home and server.
use_build() {
  use_client_home "${builds[$1]}" "$run_dir/$1/home"
  base=${bases[$1]}
}

find_once() {
  local t0
  t0=$(now)
  find "$run_dir/0/root/$personal_folder_name" -printf '%s %T@\n' > /dev/null
  took=$(echo "$(now) - $t0" | bc -l)
}

# (a) A whole process, as a user runs it.
sync_now_wait() {
  use_build "$1"
  local t0
  t0=$(now)
  "$client" sync-now --wait > /dev/null
  took=$(echo "$(now) - $t0" | bc -l)
}

# (b) The running daemon's pass, timed by its own writes.
daemon_pass() {
  use_build "$1"
  "$client" sync-now
  local sent
  sent=$(now)
  took=$("$probe" writes "$(state_folder)" "$sent" 1.5 120 | awk '{ print $2 }')
}

results=$(mktemp -d)
echo "== (a) sync-now --wait with no daemon"
run_rounds as-run "$runs" find find_once sync_now_wait

echo "== (b) one pass in a running daemon"
for i in "${!builds[@]}"; do
  use_build "$i"
  start_daemon
  daemons+=("$daemon_pid")
done
for i in "${!builds[@]}"; do
  use_build "$i"
  wait_synced $((entries + 1)) 600
  # The start's own pass ends before the first measured one.
  "$probe" quiet "$(state_folder)" 3 300
done
run_rounds daemon-pass "$runs" find find_once daemon_pass
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
report_rounds as-run find
report_rounds daemon-pass find
rm -rf "$results"
