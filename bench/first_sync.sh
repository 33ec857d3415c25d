#!/usr/bin/env bash
# The first sync of a tree by the real daemon, beside `cp -a` of the same tree (not run by CI):
#   bench/first_sync.sh tree|small RUNS BUILD_DIR [BUILD_DIR...]
# Several builds (this tree's first: its bench tools make the trees) are measured in turn; with
# two, the last line is build 1's time over build 2's, pair by pair (say the change's build, then
# the build it is compared with).
#     tree   10,000 files of 1-64 KiB in 100 folders and 16 files of 64 MiB (1,339 MiB)
#     small  20,000 files of 1-4 KiB in 200 folders
# Each run: a fresh zimbrel-test-server on loopback, a fresh home with one connection made by
# add-account (its sync root empty), the tree hard-linked into the personal folder, then the
# time from starting `zimbrel-drive-client daemon` until `status` shows it idle with every
# item. Rounds take the builds and `cp -a` in turn, so a comparison holds while the machine
# drifts. Pin it to fixed cores from outside (taskset -c 2-5 bench/first_sync.sh ...).
# The seeded trees stay in ${ZIMBREL_BENCH_DIR:-/tmp/zimbrel-bench} between runs.
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=lib/test_server.sh
source "$here/lib/test_server.sh"
# shellcheck source-path=SCRIPTDIR source=lib/client_home.sh
source "$here/lib/client_home.sh"
# shellcheck source-path=SCRIPTDIR source=lib/rounds.sh
source "$here/lib/rounds.sh"

kind=$1
runs=$2
shift 2
bench_builds "$@"
seed=$work/seed-$kind
run_dir=$work/run-first-sync

cleanup() {
  stop_daemon
  stop_test_server
  rm -rf "$run_dir"
}
trap cleanup EXIT

case $kind in
  tree) make_seed "${builds[0]}" "$seed" tree ;;
  small) make_seed "${builds[0]}" "$seed" small 200 100 1024 4096 ;;
  *) echo "tree or small" >&2; exit 2 ;;
esac
entries=$(find "$seed" -mindepth 1 ! -name .done | wc -l)
files=$(find "$seed" -type f ! -name .done | wc -l)
du -sb --exclude=.done "$seed" |
  awk -v f="$files" -v e="$entries" '{ printf "tree: %d files, %d entries, %.1f MiB\n", f, e, $1 / 1048576 }'
echo "cores: $(taskset -cp $$ | sed 's/.*: //'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# One first sync with build I: sets `took` (seconds) and keeps the daemon's CPU seconds.
first_sync_once() {
  local build=${builds[$1]}
  rm -rf "$run_dir"
  mkdir -p "$run_dir/root"
  start_test_server "$build"
  use_client_home "$build" "$run_dir/home"
  add_connection "$run_dir/root"
  link_seed "$seed" "$run_dir/root"
  # The personal folder's own item and its entries.
  local t0 t1 cpu
  t0=$(now)
  start_daemon
  wait_synced $((entries + 1)) 900
  t1=$(now)
  cpu=$(awk '{ print ($14 + $15) / 100 }' "/proc/$daemon_pid/stat")
  stop_daemon
  stop_test_server
  took=$(echo "$t1 - $t0" | bc -l)
  echo "$cpu" >> "$results/cpu$1"
  said="daemon CPU $cpu s"
}

cp_once() {
  rm -rf "$run_dir"
  mkdir -p "$run_dir"
  local t0 t1
  t0=$(now)
  cp -a "$seed" "$run_dir/copy"
  t1=$(now)
  rm -rf "$run_dir"
  took=$(echo "$t1 - $t0" | bc -l)
}

results=$(mktemp -d)
cp -a "$seed" "$work/warm-$$" && rm -rf "$work/warm-$$"  # the page cache warm for both
run_rounds sync "$runs" "cp -a" cp_once first_sync_once
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
report_rounds sync "cp -a"
for i in "${!builds[@]}"; do
  awk -v f="$files" '{ print f / $1 }' "$results/sync.$i" > "$results/rate$i"
  echo "build $((i + 1)): daemon CPU $(median_range "$results/cpu$i") s," \
    "$(median_range "$results/rate$i") files/s"
done
rm -rf "$results"
