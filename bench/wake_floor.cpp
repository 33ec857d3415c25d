// Developer tool: the CPU an idle daemon cannot go below. It makes the daemon's fixed wake-ups
// on the project's own runtime (two workers and the blocking pool) with no work of its own:
//   - every second, the activity sampler's wake on a worker;
//   - every 2 s, the run loop's tick crossing to the blocking pool and back, then waking both
//     transfer workers;
//   - every 2 s, the daemon command's turn on the main thread.
// With `statements`, each wake also runs the least SQL it is given on a WAL database: the
// sampler's write transaction (an UPDATE that matches no row), one read on the pool for the tick,
// one read for each worker, and the daemon's listing of the connections folder with a status read.
//   zimbrel-wake-floor wakes|statements SECONDS [PARTS]
// PARTS (default sampler,tick,daemon) picks which of the three wake.
// Prints the process's CPU over SECONDS of real time (after a settling second), per hour.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/wake_signal.hpp"

namespace {

namespace asio = boost::asio;
using zimbrel::common::Interval;
using zimbrel::common::RealClock;
using zimbrel::common::Runtime;
using zimbrel::common::Shutdown;
using zimbrel::common::WakeSignal;

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "zimbrel-wake-floor: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(2);
}

// One connection shared as the daemon shares its state database: a mutex around it.
class Db {
 public:
  explicit Db(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) die("cannot open the database");
    run("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS activity(id INTEGER PRIMARY KEY, heartbeat INTEGER,"
        " done INTEGER);"
        "CREATE TABLE IF NOT EXISTS queue(id INTEGER PRIMARY KEY, due INTEGER);");
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void run(const char* sql) {
    std::lock_guard lock(mu_);
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }

 private:
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

struct Floor {
  Db* db = nullptr;  // null: wakes only
  Shutdown stop;
  WakeSignal upload_wake;
  WakeSignal download_wake;

  void sql(const char* text) const {
    if (db != nullptr) db->run(text);
  }
};

asio::awaitable<void> sampler(Floor& floor, RealClock& clock) {
  Interval interval(clock, std::chrono::seconds(1));
  for (;;) {
    auto next = zimbrel::common::select_from(0, floor.stop.wait_quiet(), interval.tick_quiet());
    if ((co_await std::move(next)).index() == 0) co_return;
    floor.sql("BEGIN IMMEDIATE; UPDATE activity SET heartbeat=1 WHERE done IS NULL; COMMIT;");
  }
}

// The sampler's wake without the select against the stop: what the select itself costs.
asio::awaitable<void> bare_sampler(Floor& floor, RealClock& clock) {
  Interval interval(clock, std::chrono::seconds(1));
  while (!floor.stop.is_fired()) {
    (void)co_await interval.tick_quiet();
    floor.sql("BEGIN IMMEDIATE; UPDATE activity SET heartbeat=1 WHERE done IS NULL; COMMIT;");
  }
}

asio::awaitable<void> tick(Floor& floor, RealClock& clock) {
  Interval interval(clock, std::chrono::seconds(2));
  for (;;) {
    auto next = zimbrel::common::select_from(0, floor.stop.wait_quiet(), interval.tick_quiet());
    if ((co_await std::move(next)).index() == 0) co_return;
    co_await zimbrel::common::spawn_blocking([&floor] { floor.sql("PRAGMA data_version;"); });
    floor.upload_wake.notify();
    floor.download_wake.notify();
  }
}

asio::awaitable<void> worker(Floor& floor, WakeSignal& wake) {
  for (;;) {
    auto next = zimbrel::common::select_from(0, floor.stop.wait_quiet(), wake.wait_quiet());
    if ((co_await std::move(next)).index() == 0) co_return;
    floor.sql("SELECT min(due) FROM queue;");
  }
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) die("usage: zimbrel-wake-floor wakes|statements SECONDS [PARTS]");
  const std::string mode = argv[1];
  if (mode != "wakes" && mode != "statements") die("the mode is wakes or statements");
  const int seconds = std::atoi(argv[2]);
  if (seconds <= 0) die("SECONDS is a positive number");
  const std::string parts = argc == 4 ? argv[3] : "sampler,tick,daemon";
  const auto has = [&parts](std::string_view part) {
    return parts.find(part) != std::string::npos;
  };

  const auto dir =
      std::filesystem::temp_directory_path() / ("zimbrel-wake-floor-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "connections" / "c1");
  std::optional<Db> db;
  Floor floor;
  if (mode == "statements") floor.db = &db.emplace(dir / "state.db");

  RealClock clock;
  Runtime runtime;
  if (has("bare")) {
    runtime.spawn(bare_sampler(floor, clock), "bare sampler");
  } else if (has("sampler")) {
    runtime.spawn(sampler(floor, clock), "sampler");
  }
  if (has("tick")) {
    runtime.spawn(tick(floor, clock), "tick");
    runtime.spawn(worker(floor, floor.upload_wake), "uploads");
    runtime.spawn(worker(floor, floor.download_wake), "downloads");
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = process_cpu_seconds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (!has("daemon")) std::this_thread::sleep_until(end);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (floor.db == nullptr) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "connections")) {
      (void)entry;
    }
    floor.sql("SELECT count(*) FROM queue;");
  }
  const double used = process_cpu_seconds() - before;
  floor.stop.fire();
  runtime.shutdown();
  std::filesystem::remove_all(dir);
  std::printf("%s %s: %.3f s CPU over %d s = %.2f s per hour\n", mode.c_str(), parts.c_str(), used,
              seconds, used * 3600.0 / seconds);
  return 0;
}
