// Test support for downloads: the shared record of one engine over a real state.db and a sync
// root, with a RemoteClient of a device of the test drive server (127.0.0.1), a fake clock and
// fake randomness behind it, and a runtime to run the download code on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive_server.hpp"
#include "engine/base/chunk_pieces.hpp"
#include "engine/base/engine_shared.hpp"
#include "events/event_sink.hpp"
#include "eventually.hpp"
#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "recording_event_sink.hpp"
#include "runtime/runtime.hpp"
#include "store/item.hpp"
#include "temp_dir.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::testing {

namespace server = zimbrel::testing::drive_server;

using zimbrel::testing::eventually;

// The bytes of `pieces`, in order.
inline std::string joined(const engine::ChunkPieces& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Bytes whose content differs with `seed`.
std::string pattern_bytes(std::size_t size, std::uint32_t seed);

// Keeps the events downloads report.
using DownloadSink = zimbrel::testing::RecordingEventSink;

// Members are public so that tables of cases can reach them.
class DownloadTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // A file in the personal space's root on the server, cut into chunks of `chunk_size` bytes.
  server::NodeInfo server_file(const std::string& name, std::string_view content,
                               std::uint32_t chunk_size);
  // An items row of that node (a file, or a folder for a folder node) below `parent`, the
  // space's root item when 0, in `state` (no node id when the node's id is empty).
  std::int64_t add_item(const server::NodeInfo& node, store::LocalState state,
                        std::int64_t parent = 0);
  // A server file with its item in `state` (a placeholder on disk, or a file holding `content`
  // with its stat recorded, or nothing for other states) and a queued request.
  struct QueuedFile {
    server::NodeInfo node;
    std::int64_t item = 0;
    std::int64_t gen = 0;
    std::filesystem::path path;  // the item's file
  };
  QueuedFile queue_file(store::LocalState state, const std::string& content,
                        std::uint32_t chunk_size = 1000);

  // Queues a download of the item; its request generation.
  std::int64_t queue(std::int64_t item_id, std::uint8_t priority = 0);
  // The item's current record, as the engine builds it.
  store::Item record(std::int64_t item_id);
  // Makes the item's placeholder file through the adapter and records its stat on the row, as
  // the engine leaves a freshly created placeholder.
  void make_placeholder(std::int64_t item_id);
  // Records the current stat of the item's file on its row, as the scan does.
  void record_stat(std::int64_t item_id);
  // The item's file below the sync root ("Personal/{name}").
  std::filesystem::path item_file(const std::string& name) const;
  // GET /nodes/{id} through the engine's RemoteClient; the test fails on an error.
  wire::NodeDetail detail(const std::string& node_id);

  // Runs `work` on the runtime to its end.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_->block_on(std::move(work));
  }

  void exec(std::string_view sql);
  std::int64_t int_value(std::string_view sql);

  zimbrel::testing::TempDir dir_;
  std::filesystem::path sync_root_;
  server::DriveServer server_{server::Options{.ws_ping_interval = {}}};
  server::UserInfo user_;
  server::DeviceInfo device_;
  std::string root_node_;
  Uuid space_id_;
  std::int64_t root_item_ = 0;
  std::shared_ptr<zimbrel::testing::FakeClock> clock_ =
      std::make_shared<zimbrel::testing::FakeClock>();
  std::shared_ptr<zimbrel::testing::FakeRandom> random_ =
      std::make_shared<zimbrel::testing::FakeRandom>();
  std::shared_ptr<engine::EngineShared> shared_;
  std::shared_ptr<DownloadSink> sink_ = std::make_shared<DownloadSink>();
  std::optional<common::Runtime> runtime_;
  int files_ = 0;
};

}  // namespace zimbrel::core::testing
