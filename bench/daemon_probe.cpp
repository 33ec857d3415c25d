// zimbrel-daemon-probe writes DIR AFTER QUIET BOUND
//   Times a pass of a running daemon by its own writes to the state database: watches DIR (a
//   connection's folder) and prints "pass SECONDS" from the first write to state.db or its WAL
//   stamped after AFTER (seconds since 1970) to the last one before QUIET seconds without any.
//   Gives up after BOUND seconds. A write's time is the file's modification time, stamped by the
//   kernel, so a slow reader does not stretch the figure.
// zimbrel-daemon-probe quiet DIR QUIET BOUND
//   Returns once QUIET seconds have passed without a write to state.db or its WAL.
// zimbrel-daemon-probe synced DIR ITEMS BOUND
//   Returns once DIR/state.db holds ITEMS items or more and no upload or download row: what
//   `status` shows as idle with every item, read every 10 ms from one read-only connection (a
//   `status` process costs about 100 ms of CPU to start, which would slow what it watches).
#include <fmt/format.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int fail(std::string_view what) {
  fmt::print(stderr, "zimbrel-daemon-probe: {}\n", what);
  return 1;
}

std::optional<double> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool is_state_file(std::string_view name) { return name == "state.db" || name == "state.db-wal"; }

// The inotify descriptor watching DIR's writes; negative on failure.
int watch(const std::string& dir) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_MODIFY) < 0) return -1;
  return fd;
}

// Whether the events in the next read of FD name state.db or its WAL; false after `ms` without.
bool state_written(int fd, std::vector<char>& buffer, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  bool written = false;
  for (ssize_t at = 0; at < n;) {
    inotify_event event{};
    std::memcpy(&event, buffer.data() + at, sizeof event);
    const std::string_view name(buffer.data() + at + sizeof event);
    if (event.len > 0 && is_state_file(name)) written = true;
    at += static_cast<ssize_t>(sizeof event + event.len);
  }
  return written;
}

int quiet_wait(const std::string& dir, double quiet, double bound) {
  const int fd = watch(dir);
  if (fd < 0) return fail("cannot watch " + dir);
  std::vector<char> buffer(64 * 1024);
  const auto started = Clock::now();
  auto last_event = started;
  for (;;) {
    const auto now = Clock::now();
    if (std::chrono::duration<double>(now - last_event).count() >= quiet) return 0;
    if (std::chrono::duration<double>(now - started).count() >= bound) {
      return fail("no quiet within the bound");
    }
    if (state_written(fd, buffer, 50)) last_event = Clock::now();
  }
}

int writes(const std::string& dir, double after, double quiet, double bound) {
  const int fd = watch(dir);
  if (fd < 0) return fail("cannot watch " + dir);
  std::optional<double> first;
  double last = 0;
  const auto started = Clock::now();
  auto last_event = started;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto now = Clock::now();
    const double waited = std::chrono::duration<double>(now - last_event).count();
    if (first && waited >= quiet) break;
    if (std::chrono::duration<double>(now - started).count() >= bound) {
      return fail("no quiet end of a pass within the bound");
    }
    if (!state_written(fd, buffer, 50)) continue;
    for (const char* name : {"state.db", "state.db-wal"}) {
      const auto at = mtime_of(dir + "/" + name);
      if (!at || *at <= after) continue;
      if (!first || *at < *first) first = *at;
      if (*at > last) last = *at;
    }
    if (first) last_event = Clock::now();
  }
  std::printf("pass %.3f\n", last - *first);
  return 0;
}

// The single integer `sql` answers; -1 when it fails (the database is busy, say).
long long query_number(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  long long value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    value = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return value;
}

int synced(const std::string& dir, long long items, double bound) {
  sqlite3* db = nullptr;
  const std::string path = dir + "/state.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return fail("cannot open " + path);
  }
  sqlite3_busy_timeout(db, 1000);
  const auto started = Clock::now();
  for (;;) {
    const long long queued = query_number(
        db, "SELECT (SELECT count(*) FROM queue_upload) + (SELECT count(*) FROM queue_download)");
    if (queued == 0 && query_number(db, "SELECT count(*) FROM items") >= items) break;
    if (std::chrono::duration<double>(Clock::now() - started).count() >= bound) {
      sqlite3_close(db);
      return fail("not synced within the bound");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "writes") {
    return writes(args[1], std::stod(args[2]), std::stod(args[3]), std::stod(args[4]));
  }
  if (args.size() == 4 && args[0] == "synced") {
    return synced(args[1], std::stoll(args[2]), std::stod(args[3]));
  }
  if (args.size() == 4 && args[0] == "quiet") {
    return quiet_wait(args[1], std::stod(args[2]), std::stod(args[3]));
  }
  return fail("usage: see the head of bench/daemon_probe.cpp");
}
