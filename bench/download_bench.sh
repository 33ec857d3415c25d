#!/usr/bin/env bash
# End-to-end download figures (not run by CI):
#   bench/download_bench.sh BUILD_DIR [MIB] [WORKDIR]
# Starts zimbrel-test-server on loopback with one account, then runs zimbrel-download-bench
# against it; WORKDIR (default: a fresh folder under /var/tmp) holds every file written.
set -euo pipefail
build=$1
mib=${2:-1024}
work=${3:-$(mktemp -d /var/tmp/zimbrel-download-bench.XXXXXX)}
server_out=$(mktemp)
"$build/testing/drive-server/zimbrel-test-server" --user bench@example.com --password bench \
  --max-file-size $((4 * 1024 * 1024 * 1024)) > "$server_out" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$server_out"' EXIT
for _ in $(seq 100); do
  [ -s "$server_out" ] && break
  sleep 0.1
done
base=$(head -n1 "$server_out")
[ -n "$base" ] || { echo "the test server did not start" >&2; exit 1; }
"$build/bench/zimbrel-download-bench" "$base" bench@example.com bench "$work" "$mib"
