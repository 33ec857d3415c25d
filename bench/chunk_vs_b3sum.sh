#!/usr/bin/env bash
# zimbrel-chunk (the cut points, a BLAKE3 hash of each chunk and of the file, as an upload
# computes them) beside `b3sum --no-mmap --num-threads 1` over the same file, page cache warm
# (not run by CI):
#   bench/chunk_vs_b3sum.sh RUNS BUILD_DIR [BUILD_DIR...]
# Several builds (this tree's first: its bench tools make the trees) are measured in turn; with
# two, the last line is build 1's throughput over build 2's, pair by pair.
# The file: 1 GiB of bytes that neither compress nor repeat, kept in
# ${ZIMBREL_BENCH_DIR:-/tmp/zimbrel-bench}. The chunk sizes are the test server's (256 KiB,
# 1 MiB, 4 MiB). Each is a whole process; rounds take b3sum and the builds in turn. The ratio is
# of throughputs (b3sum's time over zimbrel-chunk's). Goal: >= 0.8. Pin it to fixed cores from
# outside (taskset -c 2-5 bench/chunk_vs_b3sum.sh ...).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=lib/client_home.sh
source "$here/lib/client_home.sh"
# shellcheck source-path=SCRIPTDIR source=lib/rounds.sh
source "$here/lib/rounds.sh"

runs=$1
shift
bench_builds "$@"
file=$work/chunk-1g.bin
if [ ! -e "$file" ]; then
  mkdir -p "$work"
  "${builds[0]}/bench/zimbrel-upload-bench" file "$file" 1024
fi
size=$(stat -c %s "$file")
echo "file: $size bytes; cores: $(taskset -cp $$ | sed 's/.*: //');" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$file" > /dev/null  # the page cache warm

timed() {
  local t0
  t0=$(now)
  "$@" > /dev/null
  took=$(echo "$(now) - $t0" | bc -l)
}
b3sum_once() { timed b3sum --no-mmap --num-threads 1 "$file"; }
chunk_once() {
  timed "${builds[$1]}/bench/zimbrel-chunk" --min 262144 --avg 1048576 --max 4194304 "$file"
}

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
run_rounds chunk "$runs" b3sum b3sum_once chunk_once
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
report_rounds chunk b3sum throughput
awk -v n="$size" '{ print n / $1 / 1e9 }' "$results/chunk.anchor" > "$results/b3sum_rate"
echo "b3sum: $(median_range "$results/b3sum_rate") GB/s"
for i in "${!builds[@]}"; do
  awk -v n="$size" '{ print n / $1 / 1e9 }' "$results/chunk.$i" > "$results/rate$i"
  echo "build $((i + 1)): zimbrel-chunk $(median_range "$results/rate$i") GB/s"
done
