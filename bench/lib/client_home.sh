# shellcheck shell=bash disable=SC2034,SC2154
# The real client on a temporary home, for the bench scripts (sourced after lib/test_server.sh,
# whose server the connection links to):
#   use_client_home BUILD_DIR HOME_DIR   the environment the client reads, under HOME_DIR; sets
#                                        `client` (the program) and `home_dir`
#   add_connection ROOT                  add-account against $base as $test_user, sync root ROOT
#                                        (its first sync runs in that command, ROOT empty)
#   start_daemon / stop_daemon           `daemon` in the background: `daemon_pid`
#   wait_synced ITEMS BOUND              until the connection is idle with ITEMS items or more,
#                                        as `status` would show it (zimbrel-daemon-probe, which
#                                        the script names in `probe`); fails after BOUND seconds
#   make_seed BUILD_DIR SEED KIND [ARGS...]
#                                        the seeded tree SEED, made once by BUILD_DIR's
#                                        zimbrel-upload-bench KIND SEED ARGS (kept between runs)
#   link_seed SEED ROOT                  SEED hard-linked into ROOT's personal folder
#   stop_pids PID...                     SIGTERM to each and waits for it (daemons, servers)
#   state_folder                         the connection's folder (state.db, engine.lock)
#   now                                  seconds since 1970, to the nanosecond
#   median_range FILE                    "median (min-max)" of the numbers in FILE, one a line
#   pair_ratio FILE_A FILE_B             "median (min-max)" of A/B line by line (one round a line)
personal_folder_name="Mijn bestanden"

use_client_home() {
  client=$1/clients/linux/zimbrel-drive-client
  home_dir=$2
  mkdir -p "$home_dir/home"
  export HOME=$home_dir/home
  export ZIMBREL_DRIVE_HOME=$home_dir/home/state
  export ZIMBREL_DRIVE_SECRETS=file
  export ZIMBREL_DRIVE_PASSWORD=$test_password
  unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
}

add_connection() {
  if ! "$client" add-account "$base" "$test_user" --root "$1" --device bench \
    > "$home_dir/add-account.out" 2>&1; then
    cat "$home_dir/add-account.out" >&2
    return 1
  fi
}

start_daemon() {
  "$client" daemon > "$home_dir/daemon.out" 2> "$home_dir/daemon.err" &
  daemon_pid=$!
}

stop_daemon() {
  if [ -n "${daemon_pid:-}" ]; then
    stop_pids "$daemon_pid"
    daemon_pid=
  fi
}

wait_synced() {
  "$probe" synced "$(state_folder)" "$1" "$2"
}

make_seed() {
  local build=$1 seed=$2 kind=$3
  shift 3
  [ -e "$seed/.done" ] && return 0
  rm -rf "$seed"
  mkdir -p "$seed"
  "$build/bench/zimbrel-upload-bench" "$kind" "$seed" "$@"
  touch "$seed/.done"
}

link_seed() {
  local personal="$2/$personal_folder_name"
  [ -d "$personal" ] || { echo "no personal folder after add-account" >&2; return 1; }
  cp -al "$1/." "$personal/"
  rm -f "$personal/.done"
}

stop_pids() {
  local pid
  for pid in "$@"; do
    kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
}

state_folder() {
  local dirs=("$ZIMBREL_DRIVE_HOME"/connections/*/)
  echo "${dirs[0]%/}"
}

now() { date +%s.%N; }

median_range() {
  sort -g "$1" | awk '{ v[NR] = $1 }
    END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.3f (%.3f-%.3f)", m, v[1], v[NR]
    }'
}

pair_ratio() {
  local out
  out=$(mktemp)
  paste -d' ' "$1" "$2" | awk '{ print $1 / $2 }' > "$out"
  median_range "$out"
  rm -f "$out"
}
