// The idle engine: one connection with 100,000 synced items and a matching sync root, its
// engine started (the run loop's actions are doubles that do nothing until the passes land),
// its push channel on a zimbrel-test-server child process, and one simulated hour stepped on a
// fake clock a second at a time: 1800 ticks of the run loop, 3600 of the activity sampler.
// Prints the resident memory after settling and the CPU seconds the engine spent in that hour:
// the stepped hour, plus what runs on real time whatever the clock says (measured over a few
// real seconds with the clock standing still, scaled to an hour). The server pings often enough
// for the stepped hour's pace that the websocket stays open, as it would for an idle hour;
// --no-push leaves the push channel out (no token) to show the engine without it.
//
//   idle_engine [--no-push] [path to zimbrel-test-server] [folders] [files per folder]
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "engine/base/engine_seams.hpp"
#include "engine/base/engine_status.hpp"
#include "engine/engine.hpp"
#include "fake_clock.hpp"
#include "local/plain_folder_adapter.hpp"
#include "localtime/local_offset.hpp"
#include "no_actions.hpp"
#include "remote/client.hpp"
#include "remote/device_auth.hpp"
#include "remote/server_url.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/scheduler.hpp"
#include "store/state_db.hpp"
#include "temp_dir.hpp"

namespace {

namespace zc = zimbrel::core;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the passes will do once they land; until then nothing but the instants the run loop
// keeps, as a pass or scan that succeeded reports them (the loop notes a maintenance itself).
class IdleActions final : public zimbrel::bench::NoActions {
 public:
  std::atomic<int> full_passes{0};

  asio::awaitable<zc::engine::StepDone> full_pass(const zc::engine::EngineContext& context,
                                                  zc::engine::PassRetry&, bool) override {
    ++full_passes;
    co_return zc::engine::StepDone{.pulled = zc::engine::engine_clock(*context.shared).now(),
                                   .scanned = std::nullopt};
  }
  asio::awaitable<zc::engine::StepDone> start_full_scan(
      const zc::engine::EngineContext& context) override {
    co_return zc::engine::StepDone{.pulled = std::nullopt,
                                   .scanned = zc::engine::engine_clock(*context.shared).now()};
  }
};

class UtcOffset final : public zc::localtime::LocalOffset {
 public:
  std::int32_t local_utc_offset(zc::Micros) const override { return 0; }
};

// Thrown, so that the test server child is killed on the way out.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The calling thread's CPU time, finer than getrusage's.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The tree: folders d0000.. under the personal space's folder, each with files f00.., all
// synced; their rows in one transaction.
void build_connection(const std::filesystem::path& root, zc::store::StateDb& db, int folders,
                      int files) {
  const std::filesystem::path space = root / "Mijn bestanden";
  for (int d = 0; d < folders; ++d) {
    char name[16];
    std::snprintf(name, sizeof name, "d%04d", d);
    const std::filesystem::path folder = space / name;
    std::filesystem::create_directories(folder);
    for (int f = 0; f < files; ++f) {
      char file[16];
      std::snprintf(file, sizeof file, "f%02d", f);
      std::ofstream(folder / file) << "x";
    }
  }
  const std::string sql = fmt::format(
      "BEGIN;"
      "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir, "
      "cursor, synced_once) VALUES (x'0190a5e17c3b7def8123456789abcdef', 0, 'Personal', 1, "
      "randomblob(16), 1, 'Mijn bestanden', 1, 1);"
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
      "(1, x'0190a5e17c3b7def8123456789abcdef', randomblob(16), NULL, 'Mijn bestanden', 0, 1);"
      "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i + 1 < {0}) "
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state, mtime) "
      "SELECT 2 + i, x'0190a5e17c3b7def8123456789abcdef', randomblob(16), 1, "
      "printf('d%04d', i), 0, 1, 1700000000000000 FROM d;"
      "WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i + 1 < {0}), "
      "f(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM f WHERE j + 1 < {1}) "
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
      "content_hash, version_id, local_state, local_size, local_mtime, last_used) "
      "SELECT 2 + {0} + i * {1} + j, x'0190a5e17c3b7def8123456789abcdef', randomblob(16), "
      "2 + i, printf('f%02d', j), "
      "1, 1, 1700000000000000, randomblob(32), randomblob(16), 1, 1, 1700000000000000, "
      "1700000000000000 FROM d, f ORDER BY i, j;"
      "COMMIT;",
      folders, files);
  zc::store::Tx tx = db.lock();
  if (auto done = tx.execute_batch(sql); !done) fail("rows: " + done.error().text());
}

std::string log_in(zimbrel::common::Runtime& runtime, const std::string& base_url,
                   std::shared_ptr<zimbrel::common::Clock> clock) {
  auto url = zc::remote::normalize_server_url(base_url);
  if (!url) fail("server url: " + url.error().text());
  auto client = zc::remote::build_remote_client(*url, std::nullopt, {}, {.clock = clock});
  if (!client) fail("client: " + client.error().text());
  auto request = zc::remote::make_device_login_request("bench@example.com", "bench-password", {},
                                                       "bench", zc::wire::Platform::Linux);
  if (!request) fail("login request: " + request.error().text());
  auto login = runtime.block_on(zc::remote::device_login(**client, *request));
  if (!login) fail("login: " + login.error().text());
  return login->device_token;
}

// How often the driver looks whether the engine came to rest: seldom enough that it does not
// compete with the engine for the clock's lock and the CPU it measures.
constexpr auto kSettlePoll = 500us;

// Until every task waits for the clock again: the run loop's tick, the activity sampler, each
// transfer worker's idle wait and, with a push channel, its one timer, `sleepers` in all.
void settle(const zimbrel::testing::FakeClock& clock, const zc::engine::TransferWake& wake,
            std::size_t sleepers) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (clock.sleepers() != sleepers || wake.busy.load()) {
    if (std::chrono::steady_clock::now() > until) fail("the engine did not come to rest");
    std::this_thread::sleep_for(kSettlePoll);
  }
}

// How many wait for the clock once the engine is at rest: the count that stays the same for a
// fifth of a second of real time (the tasks that sleep on it differ as the transfer workers
// land).
std::size_t sleepers_at_rest(const zimbrel::testing::FakeClock& clock,
                             const zc::engine::TransferWake& wake) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::size_t seen = clock.sleepers();
  int unchanged = 0;
  while (unchanged < 200) {
    if (std::chrono::steady_clock::now() > until) fail("the engine did not come to rest");
    std::this_thread::sleep_for(1ms);
    const std::size_t now = clock.sleepers();
    unchanged = now == seen && !wake.busy.load() ? unchanged + 1 : 0;
    seen = now;
  }
  return seen;
}

// One engine over the prepared connection, its push channel on the server at `base_url`.
struct BenchEngine {
  std::shared_ptr<zimbrel::testing::FakeClock> clock;
  std::shared_ptr<zc::engine::EngineShared> shared;
  std::shared_ptr<IdleActions> actions;
  std::unique_ptr<zc::engine::EngineHandle> handle;
  std::size_t sleepers = 0;  // tasks waiting for the clock once the engine is at rest
};

BenchEngine start_bench_engine(zimbrel::common::Runtime& runtime, const std::string& base_url,
                               std::shared_ptr<zc::store::StateDb> db,
                               const std::filesystem::path& root, bool no_push) {
  BenchEngine engine;
  engine.clock = std::make_shared<zimbrel::testing::FakeClock>();
  auto clock = engine.clock;
  const std::string token = log_in(runtime, base_url, clock);

  auto url = zc::remote::normalize_server_url(base_url);
  auto client = zc::remote::build_remote_client(
      *url, no_push ? std::optional<std::string>() : std::optional<std::string>(token), {},
      {.clock = clock, .random = std::make_shared<zimbrel::common::OsRandom>()});
  if (!client) fail("client: " + client.error().text());
  auto adapter = zc::local::open_plain_adapter(root, 022);
  if (!adapter) fail("adapter: " + adapter.error().text());
  zc::ConnectionId id;
  id.bytes.fill(0xB1);
  auto shared = zc::engine::make_engine_shared({
      .sync_root = root,
      .device_name = "bench",
      .db = db,
      .remote = *client,
      .adapter = *adapter,
      .events = std::make_shared<zc::events::EventSinkHolder>(),
      .scheduler =
          zc::scheduler::make_scheduler(zc::scheduler::make_transfer_slot_pools(), id, clock),
      .local_offset = std::make_shared<UtcOffset>(),
      .connection_id = id,
      .activity =
          std::make_unique<zc::store::ActivityTracker>(db, [clock] { return clock->now(); }),
  });
  engine.shared = shared;

  engine.actions = std::make_shared<IdleActions>();
  engine.handle = zc::engine::start_engine(
      runtime, shared, [] {}, engine.actions);
  const zc::engine::TransferWake& wake = *engine.handle->wake;
  const auto connected_until = std::chrono::steady_clock::now() + 30s;
  while ((!no_push && !wake.push_connected.load()) || wake.pending_commands.load() != 0) {
    if (std::chrono::steady_clock::now() > connected_until)
      fail("the push channel did not connect");
    std::this_thread::sleep_for(1ms);
  }
  engine.sleepers = sleepers_at_rest(*clock, wake);
  return engine;
}

zimbrel::testing::ChildProcess start_server(const std::string& exe,
                                            std::vector<std::string> extra) {
  std::vector<std::string> args{"--port",        "0", "--user", "bench@example.com", "--password",
                                "bench-password"};
  args.insert(args.end(), extra.begin(), extra.end());
  return zimbrel::testing::ChildProcess::program(exe, std::move(args));
}

int run(std::vector<std::string> args) {
  const bool no_push = !args.empty() && args.front() == "--no-push";
  if (no_push) args.erase(args.begin());
  const std::string server_exe = args.size() > 0 ? args[0] : ZIMBREL_TEST_SERVER_EXE;
  const int folders = args.size() > 1 ? std::stoi(args[1]) : 1000;
  const int files = args.size() > 2 ? std::stoi(args[2]) : 99;

  zimbrel::testing::TempDir dir;
  const std::filesystem::path root = dir / "root";
  auto opened = zc::store::open_state_db(dir / "state.db", false);
  if (!opened) fail("state.db: " + opened.error().text());
  const std::shared_ptr<zc::store::StateDb> db = *opened;
  build_connection(root, *db, folders, files);
  zimbrel::common::Runtime runtime;

  // The simulated hour. The server pings at most every 50 ms of real time (its websocket timer
  // runs every 50 ms) and each simulated second takes at least kRealPerSecond, so a ping comes
  // every 25 to 50 simulated seconds, about as from a real server (25 s), well within the
  // client's 75-second silence limit: the websocket stays open, as it would for an idle hour.
  constexpr auto kRealPerSecond = 2ms;
  auto server = start_server(server_exe, {"--ws-ping-ms", "50"});
  const auto base_url = server.read_line();
  if (!base_url) fail("the test server did not start");

  BenchEngine engine = start_bench_engine(runtime, *base_url, db, root, no_push);
  const zc::engine::TransferWake& wake = *engine.handle->wake;
  zimbrel::testing::FakeClock& clock = *engine.clock;

  // What one tick's status costs, with and without the kept reads.
  const auto snapshot_micros = [&](zc::engine::StatusReadCache* cache) {
    zc::engine::TransferWake idle;
    const double before = thread_cpu_seconds();
    for (int i = 0; i < 500; ++i) {
      if (!zc::engine::engine_status_snapshot(*engine.shared, idle, cache)) fail("status snapshot");
    }
    return (thread_cpu_seconds() - before) / 500 * 1e6;
  };
  zc::engine::StatusReadCache kept;
  std::uint64_t items = 0;
  {
    zc::engine::TransferWake idle;
    auto status = zc::engine::engine_status_snapshot(*engine.shared, idle);
    if (!status) fail("status snapshot");
    items = status->items;
  }
  const double counted = snapshot_micros(nullptr);
  const double cached = snapshot_micros(&kept);
  const long rss_settled = rss_kib();

  std::fprintf(stderr, "idle_engine: stepping the hour\n");
  const int passes_before = engine.actions->full_passes.load();
  const double process_before = cpu_seconds(RUSAGE_SELF);
  const double driver_before = cpu_seconds(RUSAGE_THREAD);
  const auto real_before = std::chrono::steady_clock::now();
  int reconnects = 0;
  bool connected = wake.push_connected.load();
  for (int second = 0; second < 3600; ++second) {
    const auto step_start = std::chrono::steady_clock::now();
    clock.advance(1s);
    settle(clock, wake, engine.sleepers);
    const bool now_connected = wake.push_connected.load();
    reconnects += now_connected && !connected ? 1 : 0;
    connected = now_connected;
    std::this_thread::sleep_until(step_start + kRealPerSecond);
  }
  const double driver = cpu_seconds(RUSAGE_THREAD) - driver_before;
  const double stepped = cpu_seconds(RUSAGE_SELF) - process_before - driver;
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real_before).count();
  const long rss_after = rss_kib();
  const int passes = engine.actions->full_passes.load() - passes_before;

  runtime.block_on(zc::engine::stop_engine(*engine.handle));
  engine = {};
  server.signal(SIGTERM);
  server.wait();

  std::fprintf(stderr, "idle_engine: the hour is done\n");
  // What runs on real time whatever the engine's clock says (the HTTP thread's poll, the
  // server's pings every 25 s at its default): the clock stands still for kRealSeconds and the
  // CPU of that span is scaled to an hour.
  constexpr int kRealSeconds = 20;
  auto quiet_server = start_server(server_exe, {});
  const auto quiet_url = quiet_server.read_line();
  if (!quiet_url) fail("the test server did not start");
  BenchEngine quiet = start_bench_engine(runtime, *quiet_url, db, root, no_push);
  // The blocking threads of the start end after their idle time first: once, not each hour.
  std::this_thread::sleep_for(11s);
  const double quiet_before = cpu_seconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::seconds(kRealSeconds));
  const double background = (cpu_seconds(RUSAGE_SELF) - quiet_before) * 3600 / kRealSeconds;
  runtime.block_on(zc::engine::stop_engine(*quiet.handle));
  quiet = {};
  quiet_server.signal(SIGTERM);
  quiet_server.wait();

  std::printf("items in state.db        %llu\n", static_cast<unsigned long long>(items));
  std::printf("items built              %d\n", 1 + folders + folders * files);
  std::printf("rss after settling       %.1f MB\n", rss_settled / 1024.0);
  std::printf("rss after the hour       %.1f MB\n", rss_after / 1024.0);
  std::printf("status, all read         %.0f us\n", counted);
  std::printf("status, reads kept       %.0f us\n", cached);
  std::printf("engine cpu, stepped hour %.3f s\n", stepped);
  std::printf("cpu on real time, hour   %.3f s\n", background);
  std::printf("engine cpu per hour      %.3f s\n", stepped + background);
  std::printf("driving thread cpu       %.3f s\n", driver);
  std::printf("real time for the hour   %.2f s\n", real);
  std::printf("push channel             %s\n", no_push ? "none" : "on the test server");
  std::printf("websocket reconnects     %d\n", reconnects);
  std::printf("full passes started      %d\n", passes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_engine: %s\n", e.what());
    return 1;
  }
}
