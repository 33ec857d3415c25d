// An engine's shared record for the upload steps, over a real state.db, a sync root in a temp
// folder and a device of the test drive server on 127.0.0.1, on a running runtime. The
// scheduler's buckets run on a FakeClock; the client's backoff runs on the system clock with
// 1 ms retries.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chunking/chunk_file.hpp"
#include "drive_server.hpp"
#include "engine/base/engine_shared.hpp"
#include "events/event_sink.hpp"
#include "eventually.hpp"
#include "fake_clock.hpp"
#include "recording_event_sink.hpp"
#include "runtime/runtime.hpp"
#include "store/activity_tracker.hpp"
#include "store/upload_queue.hpp"
#include "temp_dir.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine::testing {

namespace ds = zimbrel::testing::drive_server;

// Keeps what the upload steps report.
using RecordingSink = zimbrel::testing::RecordingEventSink;

// A step started on the runtime without waiting for it.
struct Started {
  std::atomic<bool> done{false};
  std::optional<Result<void>> result;  // none when it ended by an exception (cancelled)
  boost::asio::cancellation_signal signal;
  boost::asio::any_io_executor strand;
};

using zimbrel::testing::eventually;

class UploadTest : public ::testing::Test {
 protected:
  // The personal space's root folder is item 1, "Personal", holding the server's root node.
  static constexpr std::int64_t kRoot = 1;

  void SetUp() override;
  void TearDown() override;

  // Another connection's record over the same database, server and sync root: its own
  // scheduler (sharing the process's slot pools) and connection id.
  std::shared_ptr<EngineShared> another_connection(std::uint8_t id_byte);

  // ---- the database
  void exec(const std::string& sql);
  std::int64_t int_value(const std::string& sql);
  std::string text_value(const std::string& sql);
  // A file (or folder) row under `parent`; its id.
  std::int64_t add_item(const std::string& name, std::int64_t parent = kRoot, bool folder = false,
                        std::optional<std::string> node_id = {}, int local_state = 2);

  // ---- files
  // Writes `content` at `rel` below the space's folder; the path below the sync root.
  std::filesystem::path write_file(const std::string& rel, const std::string& content);
  // `parts` as consecutive chunks of one file, its meta from the file at `path` (below the
  // sync root) when it exists.
  common::ChunkedFile chunked(const std::vector<std::string>& parts,
                              const std::filesystem::path& path = {});

  // ---- the queue and the server
  // Queues `op` for the item (a fresh key) and reads the row back.
  store::QueueUploadRow queue(std::int64_t item_id, store::UploadOp op,
                              std::optional<std::string> node_id = {},
                              std::optional<std::string> previous_path = {});
  // The item's row of `op`, if queued.
  std::optional<store::QueueUploadRow> queued(std::int64_t item_id, store::UploadOp op);
  // The node as the server's API answers it.
  wire::Node node_of(const std::string& node_id);
  static Uuid uuid(const std::string& text);

  // A live transfer of the item, as an upload job starts it.
  std::shared_ptr<store::TransferHandle> start_transfer(std::int64_t item_id, std::uint64_t total);

  // Starts `work` on a strand of the runtime; cancel() cancels it there.
  std::shared_ptr<Started> start(boost::asio::awaitable<Result<void>> work);
  static void cancel(Started& started);

  // Runs `work` on the runtime to its end.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_->block_on(std::move(work));
  }

  // The hex hash of bytes; "x'..'" blob literals of ids.
  static std::string hex_of(const std::string& bytes);
  static std::string blob_of(const std::string& uuid_text);

  zimbrel::testing::TempDir dir_;
  std::filesystem::path root_;
  ds::DriveServer server_;
  ds::UserInfo user_;
  ds::DeviceInfo device_;
  std::string root_node_;
  std::shared_ptr<zimbrel::testing::FakeClock> clock_ =
      std::make_shared<zimbrel::testing::FakeClock>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<EngineShared> shared_;
  std::optional<common::Runtime> runtime_;
};

}  // namespace zimbrel::core::engine::testing
