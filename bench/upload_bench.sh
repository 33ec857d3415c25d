#!/usr/bin/env bash
# End-to-end upload figures (not run by CI):
#   bench/upload_bench.sh BUILD_DIR [WORKDIR]
# Starts zimbrel-test-server on loopback with one account and drives zimbrel-upload-bench:
#   (a) the first upload of a generated tree (10,000 files of 1-64 KiB in 100 folders and 16
#       files of 64 MiB) beside `cp -a` of the same tree, page cache warm; goal: <= 10x;
#   (b) a 1% overwrite in the middle of an uploaded 1 GiB file: every byte the server received
#       for it, against the file's size; goal: <= 2%; then, printed only, a 1% insertion.
# The server's counts come from its SIGUSR1 line. WORKDIR (default: a fresh folder under
# /var/tmp) holds every file written; it is removed at the end unless given.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/test_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/test_server.sh"
build=$1
work=${2:-}
keep=1
if [ -z "$work" ]; then
  work=$(mktemp -d /var/tmp/zimbrel-upload-bench.XXXXXX)
  keep=0
fi
driver="$build/bench/zimbrel-upload-bench"
cleanup() {
  stop_test_server
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
start_test_server "$build" --max-file-size $((4 * 1024 * 1024 * 1024))

# The server's counts now: "requests N chunk_puts N chunk_bytes N json_bytes N".
counts() {
  local lines
  lines=$(wc -l < "$server_out")
  kill -USR1 "$server"
  for _ in $(seq 100); do
    [ "$(wc -l < "$server_out")" -gt "$lines" ] && break
    sleep 0.05
  done
  tail -n1 "$server_out"
}
field() { echo "$1" | awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
# What the server received between two count lines.
received() {
  local what=$1 before=$2 after=$3
  local puts=$(( $(field "$after" chunk_puts) - $(field "$before" chunk_puts) ))
  local chunk=$(( $(field "$after" chunk_bytes) - $(field "$before" chunk_bytes) ))
  local json=$(( $(field "$after" json_bytes) - $(field "$before" json_bytes) ))
  local requests=$(( $(field "$after" requests) - $(field "$before" requests) ))
  echo "$what: $requests requests, $puts chunk PUTs, $chunk chunk bytes, $json JSON bytes"
  echo $(( chunk + json ))
}
now() { date +%s.%N; }

echo "== (a) first upload of a tree beside cp -a"
tree="$work/a/root/Personal"
mkdir -p "$tree"
"$driver" tree "$tree"
du -sb "$tree" | awk '{ printf "tree: %.1f MB in 10016 files\n", $1 / 1e6 }'
cp -a "$tree" "$work/a/warm" && rm -rf "$work/a/warm"  # warms the page cache
t0=$(now)
cp -a "$tree" "$work/a/copy"
t1=$(now)
rm -rf "$work/a/copy"
cp_s=$(echo "$t1 - $t0" | bc -l)
before=$(counts)
t0=$(now)
"$driver" sync "$base" "$test_user" "$test_password" "$work/a" fresh
t1=$(now)
after=$(counts)
up_s=$(echo "$t1 - $t0" | bc -l)
received "first upload" "$before" "$after" | head -n1
printf 'cp -a: %.3f s; first upload (process): %.3f s; ratio %.1fx (goal <= 10x)\n' \
  "$cp_s" "$up_s" "$(echo "$up_s / $cp_s" | bc -l)"
rm -rf "$work/a"

echo "== (b) a 1% overwrite in a 1 GiB file"
big="$work/b/root/Personal/big.bin"
"$driver" file "$big" 1024
"$driver" sync "$base" "$test_user" "$test_password" "$work/b" fresh
size=$(stat -c %s "$big")
for edit in overwrite insert; do
  "$driver" edit "$big" "$edit" 1
  before=$(counts)
  "$driver" sync "$base" "$test_user" "$test_password" "$work/b"
  after=$(counts)
  out=$(received "1% $edit" "$before" "$after")
  total=$(echo "$out" | tail -n1)
  echo "$out" | head -n1
  printf '1%% %s: %d bytes received, %.2f%% of the file (goal for the overwrite: <= 2%%)\n' \
    "$edit" "$total" "$(echo "100 * $total / $size" | bc -l)"
  size=$(stat -c %s "$big")
done
