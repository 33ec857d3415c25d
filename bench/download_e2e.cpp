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
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "chunking/chunk_file.hpp"
#include "engine/base/engine_context.hpp"
#include "engine/downloads/download_worker.hpp"
#include "engine/uploads/chunk_body.hpp"
#include "remote/chunk_requests.hpp"
#include "remote/client.hpp"
#include "remote/node_requests.hpp"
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
using namespace zimbrel::bench;
using Clock = std::chrono::steady_clock;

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
  const auto [login, client, personal] = log_in(runtime, base, argv[2], argv[3]);

  const fs::path source = work / "source.bin";
  Bytes random{0x9E3779B97F4A7C15ull};
  write_random(source, std::uint64_t{mib} << 20, random);
  const auto info = login.server_info;
  auto chunked =
      need(common::chunk_file(source,
                              {.max_file_size = info.max_file_size,
                               .chunk = {info.chunk_min, info.chunk_avg, info.chunk_max}},
                              std::nullopt),
           "chunking");
  const auto& file = std::get<common::ChunkedFile>(chunked);
  std::vector<wire::ChunkManifestEntry> manifest;
  auto seeding = scheduler::make_scheduler(scheduler::make_transfer_slot_pools(), ConnectionId{},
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
    remote::CreateNodeRequest request{.space_id = personal.id,
                                      .parent_id = personal.root_node_id,
                                      .name = name,
                                      .kind = wire::NodeKind::File,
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
  auto shared = engine_shared(work, client);
  std::int64_t fresh_item = 0;
  std::int64_t local_item = 0;
  {
    auto tx = shared->db->lock();
    auto& conn = tx.connection();
    need_ok(conn.execute_batch(fmt::format(
                "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) "
                "VALUES ({}, 0, 'Personal', 1, {}, 'Personal')",
                blob(personal.id), blob(personal.root_node_id))),
            "space row");
    const auto root = insert_personal_root(conn, personal);
    auto file_item = [&](const wire::CreateNodeResponse& node) {
      return need(store::insert_item(conn, {.space_id = personal.id,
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
