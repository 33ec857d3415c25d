#!/usr/bin/env bash
# One first upload of an existing tree, for timing as a whole process (beside `cp -a`):
#   bench/upload_first.sh BUILD_DIR WORKDIR
# WORKDIR/root/Personal holds the tree (zimbrel-upload-bench tree makes one). A fresh
# zimbrel-test-server on loopback and a fresh state.db each time, so nothing is on the server yet.
set -euo pipefail
build=$1
work=$2
server_out=$(mktemp)
"$build/testing/drive-server/zimbrel-test-server" --user bench@example.com --password bench \
  > "$server_out" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$server_out"' EXIT
for _ in $(seq 100); do
  [ -s "$server_out" ] && break
  sleep 0.05
done
base=$(head -n1 "$server_out")
[ -n "$base" ] || { echo "the test server did not start" >&2; exit 1; }
"$build/bench/zimbrel-upload-bench" sync "$base" bench@example.com bench "$work" fresh
