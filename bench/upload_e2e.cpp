// zimbrel-upload-bench: end-to-end upload figures against a running zimbrel-test-server (see
// upload_bench.sh, which also reads the server's counts).
//
//   zimbrel-upload-bench tree DIR                 10,000 files of 1-64 KiB in 100 folders plus
//                                                 16 files of 64 MiB (1 GiB) below DIR
//   zimbrel-upload-bench file PATH MIB            one file of MIB MiB
//   zimbrel-upload-bench edit PATH overwrite|insert PERCENT
//                                                 PERCENT of the file's size rewritten (or
//                                                 inserted) in its middle
//   zimbrel-upload-bench sync BASE_URL EMAIL PASSWORD WORKDIR [fresh]
//                                                 logs in, scans WORKDIR/root (the personal
//                                                 space's folder is WORKDIR/root/Personal) and
//                                                 runs start_engine until both queues are empty;
//                                                 "fresh" starts from a new state.db
//
// Bytes are pseudo-random: they neither compress nor repeat. `sync` prints its wall time, the
// files and bytes found, and the driver's peak RSS.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/engine.hpp"
#include "engine/engine_actions.hpp"
#include "engine/full_scan.hpp"
#include "local/plain_folder_adapter.hpp"
#include "remote/client.hpp"
#include "remote/device_auth.hpp"
#include "remote/server_url.hpp"
#include "remote/spaces.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/scheduler.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zimbrel;
using namespace zimbrel::core;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zimbrel-upload-bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T need(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
  return std::move(*r);
}

void need_ok(Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
}

std::string blob(const Uuid& id) {
  std::string hex = id.to_string();
  std::erase(hex, '-');
  return "x'" + hex + "'";
}

// xorshift64 bytes, 8 at a time.
struct Bytes {
  std::uint64_t x;
  void fill(std::string& out) {
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(out.data() + i, &x, 8);
    }
  }
};

void write_random(const fs::path& path, std::uint64_t size, Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(std::min<std::uint64_t>(size, 1u << 20), '\0');
  for (std::uint64_t left = size; left > 0;) {
    bytes.fill(block);
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) die("cannot write " + path.native());
}

int make_tree(const fs::path& dir) {
  Bytes bytes{0x9E3779B97F4A7C15ull};
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path at = dir / fmt::format("folder{:03}", folder);
    fs::create_directories(at);
    for (int i = 0; i < 100; ++i) {
      const std::uint64_t size = 1024 + (bytes.x % (63 * 1024 + 1));
      write_random(at / fmt::format("file{:03}.bin", i), size, bytes);
    }
  }
  fs::create_directories(dir / "large");
  for (int i = 0; i < 16; ++i) {
    write_random(dir / "large" / fmt::format("large{:02}.bin", i), 64u << 20, bytes);
  }
  return 0;
}

int make_file(const fs::path& path, std::uint64_t mib) {
  Bytes bytes{0x2545F4914F6CDD1Dull};
  fs::create_directories(path.parent_path());
  write_random(path, mib << 20, bytes);
  return 0;
}

int edit_file(const fs::path& path, const std::string& how, double percent) {
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string patch(static_cast<std::size_t>(static_cast<double>(content.size()) * percent / 100),
                    '\0');
  // Each kind of edit its own bytes: an insertion of what an overwrite already sent would cost
  // nothing.
  Bytes bytes{how == "overwrite" ? 0xD1B54A32D192ED03ull : 0x8CB92BA72F3D8DD7ull};
  bytes.fill(patch);
  const std::size_t at = content.size() / 2;
  if (how == "overwrite") {
    content.replace(at, patch.size(), patch);
  } else if (how == "insert") {
    content.insert(at, patch);
  } else {
    die("edit: overwrite or insert");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return 0;
}

// The run loop's work other than the transfers: nothing here, the driver scans itself.
class NoActions final : public engine::EngineActions {
 public:
  void clean_internal_tmp(api::EngineShared&) override {}
  boost::asio::awaitable<void> full_pass(engine::RunLoop&, bool) override { co_return; }
  boost::asio::awaitable<void> rescan_and_wake(engine::RunLoop&) override { co_return; }
  boost::asio::awaitable<void> scan_paths(engine::RunLoop&,
                                          std::vector<local::BatchEntry>) override {
    co_return;
  }
  boost::asio::awaitable<void> start_full_scan(engine::RunLoop&) override { co_return; }
  boost::asio::awaitable<void> run_maintenance(engine::RunLoop&) override { co_return; }
  boost::asio::awaitable<Result<std::vector<store::SpaceRow>>> list_and_reconcile_spaces(
      const engine::EngineContext&) override {
    co_return std::vector<store::SpaceRow>{};
  }
  boost::asio::awaitable<Result<void>> pull_space(const engine::EngineContext&,
                                                  const Uuid&) override {
    co_return Result<void>{};
  }
  Result<void> reload_policy_pass(api::EngineShared&) override { return {}; }
  Result<void> dehydrate_queue_task(const engine::EngineContext&) override { return {}; }
  Result<void> reconcile_leases(const engine::EngineContext&) override { return {}; }
  void check_dehydrate_due(const engine::EngineContext&) override {}
};

std::int64_t count(api::EngineShared& shared, const char* sql) {
  auto tx = shared.db->lock();
  return need(store::query_value<std::int64_t>(tx.connection(), sql), sql);
}

int sync(const std::string& base, const std::string& email, const std::string& password,
         const fs::path& work, bool fresh) {
  common::Runtime runtime;
  const auto url = need(remote::normalize_server_url(base), "server URL");
  auto anonymous = need(remote::build_remote_client(url, std::nullopt, {}), "client");
  auto login_request = need(remote::make_device_login_request(email, password, std::nullopt,
                                                              "bench", remote::Platform::Linux),
                            "login request");
  const auto login =
      need(runtime.block_on(remote::device_login(*anonymous, std::move(login_request))), "login");
  auto client = need(remote::build_remote_client(url, login.device_token, {}), "client");
  const auto spaces = need(runtime.block_on(remote::list_spaces(*client)), "spaces");
  const remote::Space* personal = nullptr;
  for (const auto& s : spaces) {
    if (s.kind == SpaceKind::Personal) personal = &s;
  }
  if (personal == nullptr) die("no personal space");

  if (fresh) {
    for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) fs::remove(work / name);
  }
  auto shared = std::make_shared<api::EngineShared>();
  shared->sync_root = work / "root";
  shared->device_name = "bench";
  shared->db = need(store::open_state_db(work / "state.db", false), "state.db");
  shared->events = std::make_shared<api::EventSinkHolder>();
  shared->adapter = need(local::open_plain_adapter(shared->sync_root), "adapter");
  shared->remote = client;
  shared->scheduler = make_scheduler(make_transfer_slot_pools(), shared->connection_id,
                                     std::make_shared<common::RealClock>());
  shared->activity =
      std::make_unique<store::ActivityTracker>(shared->db, [] { return Clock::now(); });
  const auto& info = login.server_info;
  shared->chunk_min = info.chunk_min;
  shared->chunk_avg = info.chunk_avg;
  shared->chunk_max = info.chunk_max;
  shared->max_file_size = info.max_file_size;
  if (fresh) {
    auto tx = shared->db->lock();
    auto& conn = tx.connection();
    const auto root = need(store::insert_item(conn, {.space_id = personal->id,
                                                     .node_id = personal->root_node_id,
                                                     .name = "Personal",
                                                     .kind = store::ItemKind::Folder,
                                                     .local_state = store::LocalState::Hydrated}),
                           "root item");
    need_ok(conn.execute_batch(fmt::format(
                "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, "
                "local_dir, synced_once) VALUES ({}, 0, 'Personal', 1, {}, {}, 'Personal', 1)",
                blob(personal->id), blob(personal->root_node_id), root)),
            "space row");
  }

  const auto started = Clock::now();
  const auto scanned = need(engine::full_scan_job(*shared), "scan");
  const auto found = count(*shared, "SELECT count(*) FROM queue_upload");
  const auto bytes = count(*shared,
                           "SELECT ifnull(sum(i.local_size), 0) FROM queue_upload q "
                           "JOIN items i ON i.id = q.item_id WHERE q.op = 1");
  auto handle = engine::start_engine(
      runtime, shared, [] {}, std::make_shared<NoActions>());
  handle->wake->upload_wake.notify();
  while (count(*shared,
               "SELECT (SELECT count(*) FROM queue_upload) + "
               "(SELECT count(*) FROM queue_download)") != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto ended = Clock::now();
  runtime.block_on(engine::stop_engine(*handle));
  const auto failed = count(*shared, "SELECT count(*) FROM items WHERE local_state IN (2, 3)");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double seconds = std::chrono::duration<double>(ended - started).count();
  std::printf(
      "sync: %lld rows (%lld created, %lld changed), %.1f MB of content, %.3f s, %.1f MB/s, "
      "%lld items left unsynced, peak RSS %ld MiB\n",
      static_cast<long long>(found), static_cast<long long>(scanned.created),
      static_cast<long long>(scanned.changed), static_cast<double>(bytes) / 1e6, seconds,
      static_cast<double>(bytes) / 1e6 / seconds, static_cast<long long>(failed),
      usage.ru_maxrss / 1024);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "tree") return make_tree(args[1]);
  if (args.size() == 3 && args[0] == "file") return make_file(args[1], std::stoull(args[2]));
  if (args.size() == 4 && args[0] == "edit") return edit_file(args[1], args[2], std::stod(args[3]));
  if ((args.size() == 5 || args.size() == 6) && args[0] == "sync") {
    return sync(args[1], args[2], args[3], args[4], args.size() == 6 && args[5] == "fresh");
  }
  die("usage: see the head of bench/upload_e2e.cpp");
}
