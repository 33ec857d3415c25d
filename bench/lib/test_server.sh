# shellcheck shell=bash
# A zimbrel-test-server on loopback with one account, for the bench scripts (sourced):
#   trap stop_test_server EXIT    (or a cleanup of the script's own that calls it)
#   start_test_server BUILD_DIR [SERVER ARGS...]
# sets `base` (the server's URL), `server` (its pid) and `server_out` (its output: the URL line,
# then a line per SIGUSR1). The drivers log in as $test_user with $test_password.
test_user=bench@example.com
test_password=bench

start_test_server() {
  local build=$1
  shift
  server_out=$(mktemp)
  "$build/testing/drive-server/zimbrel-test-server" --user "$test_user" \
    --password "$test_password" "$@" > "$server_out" &
  server=$!
  for _ in $(seq 100); do
    [ -s "$server_out" ] && break
    sleep 0.1
  done
  base=$(head -n1 "$server_out")
  [ -n "$base" ] || { echo "the test server did not start" >&2; exit 1; }
}

stop_test_server() {
  if [ -n "${server:-}" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  [ -z "${server_out:-}" ] || rm -f "$server_out"
}
