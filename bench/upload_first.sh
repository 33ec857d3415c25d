#!/usr/bin/env bash
# One first upload of an existing tree, for timing as a whole process (beside `cp -a`):
#   bench/upload_first.sh BUILD_DIR WORKDIR
# WORKDIR/root/Personal holds the tree (zimbrel-upload-bench tree makes one). A fresh
# zimbrel-test-server on loopback and a fresh state.db each time, so nothing is on the server yet.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/test_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/test_server.sh"
build=$1
work=$2
trap stop_test_server EXIT
start_test_server "$build"
"$build/bench/zimbrel-upload-bench" sync "$base" "$test_user" "$test_password" "$work" fresh
