#!/usr/bin/env bash
# End-to-end download figures (not run by CI):
#   bench/download_bench.sh BUILD_DIR [MIB] [WORKDIR]
# Starts zimbrel-test-server on loopback with one account, then runs zimbrel-download-bench
# against it; WORKDIR (default: a fresh folder under /var/tmp) holds every file written.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib/test_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/test_server.sh"
build=$1
mib=${2:-1024}
work=${3:-$(mktemp -d /var/tmp/zimbrel-download-bench.XXXXXX)}
trap stop_test_server EXIT
start_test_server "$build" --max-file-size $((4 * 1024 * 1024 * 1024))
"$build/bench/zimbrel-download-bench" "$base" "$test_user" "$test_password" "$work" "$mib"
