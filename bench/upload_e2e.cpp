// zimbrel-upload-bench: end-to-end upload figures against a running zimbrel-test-server (see
// upload_bench.sh, which also reads the server's counts).
//
//   zimbrel-upload-bench tree DIR                 10,000 files of 1-64 KiB in 100 folders plus
//                                                 16 files of 64 MiB (1 GiB) below DIR
//   zimbrel-upload-bench small DIR FOLDERS FILES MIN MAX
//                                                 FOLDERS folders of FILES files each, of MIN to
//                                                 MAX bytes, below DIR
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
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "engine/engine.hpp"
#include "engine/scan/full_scan.hpp"
#include "no_actions.hpp"
#include "runtime/runtime.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zimbrel;
using namespace zimbrel::core;
using namespace zimbrel::bench;
using Clock = std::chrono::steady_clock;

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

int make_small_tree(const fs::path& dir, int folders, int files, std::uint64_t min,
                    std::uint64_t max) {
  if (folders < 1 || files < 1 || min > max) die("small: FOLDERS FILES MIN MAX");
  Bytes bytes{0xA0761D6478BD642Full};
  for (int folder = 0; folder < folders; ++folder) {
    const fs::path at = dir / fmt::format("folder{:04}", folder);
    fs::create_directories(at);
    for (int i = 0; i < files; ++i) {
      const std::uint64_t size = min + (bytes.x % (max - min + 1));
      write_random(at / fmt::format("file{:03}.bin", i), size, bytes);
    }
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

std::int64_t count(engine::EngineShared& shared, const char* sql) {
  auto tx = shared.db->lock();
  return need(store::query_value<std::int64_t>(tx.connection(), sql), sql);
}

int sync(const std::string& base, const std::string& email, const std::string& password,
         const fs::path& work, bool fresh) {
  common::Runtime runtime;
  const auto [login, client, personal] = log_in(runtime, base, email, password);

  if (fresh) {
    for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) fs::remove(work / name);
  }
  const auto& info = login.server_info;
  auto shared = engine_shared(work, client,
                              {.device_name = "bench",
                               .max_file_size = info.max_file_size,
                               .chunk_min = info.chunk_min,
                               .chunk_avg = info.chunk_avg,
                               .chunk_max = info.chunk_max});
  if (fresh) {
    auto tx = shared->db->lock();
    auto& conn = tx.connection();
    const auto root = insert_personal_root(conn, personal);
    need_ok(conn.execute_batch(fmt::format(
                "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, "
                "local_dir, synced_once) VALUES ({}, 0, 'Personal', 1, {}, {}, 'Personal', 1)",
                blob(personal.id), blob(personal.root_node_id), root)),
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
  if (args.size() == 6 && args[0] == "small") {
    return make_small_tree(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoull(args[4]),
                           std::stoull(args[5]));
  }
  if (args.size() == 3 && args[0] == "file") return make_file(args[1], std::stoull(args[2]));
  if (args.size() == 4 && args[0] == "edit") return edit_file(args[1], args[2], std::stod(args[3]));
  if ((args.size() == 5 || args.size() == 6) && args[0] == "sync") {
    return sync(args[1], args[2], args[3], args[4], args.size() == 6 && args[5] == "fresh");
  }
  die("usage: see the head of bench/upload_e2e.cpp");
}
