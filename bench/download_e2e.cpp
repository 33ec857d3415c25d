// zimbrel-download-bench: end-to-end download figures against a running zimbrel-test-server
// (see download_bench.sh). It logs in, seeds a file of MIB MiB with the client's own requests
// (the chunk uploads and two nodes of the same content), then measures on the same machine:
//   fresh  the download worker fetching every chunk of a placeholder from the server;
//   local  the same for a second item whose chunks all lie in the first, now Hydrated, file;
//   curl   curl -Z --parallel-max 8 fetching the same chunk URLs into files, then sync.
// Prints MB/s of each and the driver's peak RSS.
//
//   zimbrel-download-bench BASE_URL EMAIL PASSWORD WORKDIR [MIB]
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "chunking/chunk_file.hpp"
#include "engine/chunk_body.hpp"
#include "engine/download_worker.hpp"
#include "engine/engine_context.hpp"
#include "local/plain_folder_adapter.hpp"
#include "remote/chunk_requests.hpp"
#include "remote/client.hpp"
#include "remote/device_auth.hpp"
#include "remote/node_requests.hpp"
#include "remote/server_url.hpp"
#include "remote/spaces.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/scheduler.hpp"
#include "store/download_queue.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"
#include "values/uuid_v7.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zimbrel;
using namespace zimbrel::core;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zimbrel-download-bench: %s\n", what.c_str());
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

// `mib` MiB of bytes that neither compress nor repeat.
void write_source(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) die("usage: zimbrel-download-bench BASE_URL EMAIL PASSWORD WORKDIR [MIB]");
  const std::string base = argv[1];
  const fs::path work = argv[4];
  const std::size_t mib = argc > 5 ? std::stoul(argv[5]) : 1024;
  fs::remove_all(work);
  fs::create_directories(work / "root" / "Personal");
  common::Runtime runtime;

  // ---- the account, and the content seeded through the client's own requests
  const auto url = need(remote::normalize_server_url(base), "server URL");
  auto anonymous = need(remote::build_remote_client(url, std::nullopt, {}), "client");
  auto login_request = need(remote::make_device_login_request(argv[2], argv[3], std::nullopt,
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

  const fs::path source = work / "source.bin";
  write_source(source, mib);
  const auto info = login.server_info;
  auto chunked =
      need(common::chunk_file(source,
                              {.max_file_size = info.max_file_size,
                               .chunk = {info.chunk_min, info.chunk_avg, info.chunk_max}},
                              std::nullopt),
           "chunking");
  const auto& file = std::get<common::ChunkedFile>(chunked);
  std::vector<ChunkManifestEntry> manifest;
  auto seeding = make_scheduler(make_transfer_slot_pools(), ConnectionId{},
                                std::make_shared<common::RealClock>());
  auto seeded = std::make_shared<store::TransferHandle>();
  for (const auto& c : file.chunks) {
    auto feeder = engine::chunk_body_feeder(
        seeding, seeded, {.root = work, .path = "source.bin", .offset = c.offset, .len = c.len});
    need_ok(runtime.block_on(remote::put_chunk(*client, c.hash, c.len, std::move(feeder))),
            "chunk upload");
    manifest.push_back({.hash = c.hash, .size = c.len, .offset = c.offset});
  }
  auto create = [&](const char* name) {
    remote::CreateNodeRequest request{.space_id = personal->id,
                                      .parent_id = personal->root_node_id,
                                      .name = name,
                                      .kind = NodeKind::File,
                                      .modified_at = 1'700'000'000'000'000,
                                      .size = file.meta.size,
                                      .content_hash = file.content_hash,
                                      .manifest = manifest};
    return need(runtime.block_on(remote::create_node(*client, std::move(request), new_uuid_v7())),
                "create node");
  };
  const auto fresh_node = create("fresh.bin");
  const auto local_node = create("local.bin");
  fs::remove(source);  // the file system holds only what the downloads write

  // ---- an engine's shared record around a real state.db and sync root
  auto shared = std::make_shared<api::EngineShared>();
  shared->sync_root = work / "root";
  shared->db = need(store::open_state_db(work / "state.db", false), "state.db");
  shared->events = std::make_shared<api::EventSinkHolder>();
  shared->adapter = need(local::open_plain_adapter(shared->sync_root), "adapter");
  shared->remote = client;
  shared->scheduler = make_scheduler(make_transfer_slot_pools(), shared->connection_id,
                                     std::make_shared<common::RealClock>());
  shared->activity =
      std::make_unique<store::ActivityTracker>(shared->db, [] { return Clock::now(); });
  std::int64_t fresh_item = 0;
  std::int64_t local_item = 0;
  {
    auto tx = shared->db->lock();
    auto& conn = tx.connection();
    need_ok(conn.execute_batch(fmt::format(
                "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) "
                "VALUES ({}, 0, 'Personal', 1, {}, 'Personal')",
                blob(personal->id), blob(personal->root_node_id))),
            "space row");
    const auto root = need(store::insert_item(conn, {.space_id = personal->id,
                                                     .node_id = personal->root_node_id,
                                                     .name = "Personal",
                                                     .kind = store::ItemKind::Folder,
                                                     .local_state = store::LocalState::Hydrated}),
                           "root item");
    auto file_item = [&](const remote::CreateNodeResponse& node) {
      return need(store::insert_item(conn, {.space_id = personal->id,
                                            .node_id = node.node.id,
                                            .parent_id = root,
                                            .name = node.node.name,
                                            .kind = store::ItemKind::File,
                                            .size = static_cast<std::int64_t>(file.meta.size),
                                            .mtime = node.node.modified_at,
                                            .content_hash = file.content_hash,
                                            .version_id = node.version->id}),
                  "file item");
    };
    fresh_item = file_item(fresh_node);
    local_item = file_item(local_node);
  }
  engine::EngineContext context{
      .shared = shared, .wake = std::make_shared<engine::TransferWake>(), .on_revoked = [] {}};
  common::Shutdown shutdown;
  context.shutdown = shutdown;
  auto worker = runtime.spawn(engine::run_download_worker(context, shutdown), "download worker");

  // Queues the item, wakes the worker and waits for the row to go; the time it took.
  auto download = [&](std::int64_t item) {
    const auto start = Clock::now();
    {
      auto tx = shared->db->lock();
      need_ok(store::request_download(tx.connection(), item, store::kUserPriority), "queue");
    }
    context.wake->download_wake.notify();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto tx = shared->db->lock();
      auto left = store::query_value<std::int64_t>(
          tx.connection(), "SELECT count(*) FROM queue_download WHERE last_error IS NULL");
      auto failed = store::query_value<std::string>(
          tx.connection(), "SELECT coalesce(max(last_error), '') FROM queue_download");
      if (failed && !failed->empty()) die("download: " + *failed);
      if (left && *left == 0) break;
    }
    return Clock::now() - start;
  };
  const auto fresh_time = download(fresh_item);
  const auto local_time = download(local_item);
  shutdown.fire();
  runtime.block_on(worker.join());

  // ---- curl over the same chunk URLs, into files on the same file system
  const auto detail =
      need(runtime.block_on(remote::get_node_detail(*client, fresh_node.node.id)), "detail");
  const fs::path curl_dir = work / "curl";
  fs::create_directories(curl_dir);
  {
    std::ofstream cfg(work / "curl.cfg");
    cfg << "header = \"Authorization: Bearer " << login.device_token << "\"\n";
    cfg << "header = \"x-chunk-grant: " << *detail.chunk_grant << "\"\n";
    std::size_t i = 0;
    for (const auto& e : manifest) {
      cfg << "url = \"" << client->base_url() << remote::chunk_path(e.hash) << "\"\n";
      cfg << "output = \"" << (curl_dir / std::to_string(i++)).string() << "\"\n";
    }
  }
  const auto curl_start = Clock::now();
  const std::string command =
      fmt::format("curl -sS --no-progress-meter --fail -Z --parallel-max 8 -K '{}' && sync",
                  (work / "curl.cfg").string());
  if (std::system(command.c_str()) != 0) die("curl failed");
  const auto curl_time = Clock::now() - curl_start;

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t bytes = file.meta.size;
  std::printf("size    %zu MiB in %zu chunks\n", mib, manifest.size());
  std::printf("fresh   %8.1f MB/s\n", mb_per_s(bytes, fresh_time));
  std::printf("local   %8.1f MB/s\n", mb_per_s(bytes, local_time));
  std::printf("curl    %8.1f MB/s\n", mb_per_s(bytes, curl_time));
  std::printf("peak RSS %ld MiB\n", usage.ru_maxrss / 1024);
  fs::remove_all(work);
  return 0;
}
