// A whole engine: its five tasks with the real push channel on the test drive server, started
// and stopped.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/device_revoked.hpp"
#include "engine/base/engine_error_report.hpp"
#include "engine/base/engine_status.hpp"
#include "engine/engine.hpp"
#include "engine_test.hpp"
#include "local/plain_folder_adapter.hpp"
#include "remote/client.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;
using zimbrel::testing::eventually;
namespace ds = zimbrel::testing::drive_server;

class EngineStartTest : public zimbrel::testing::EngineTest {
 protected:
  // Whether every task of the engine has ended.
  bool all_ended() {
    std::lock_guard lock(handle().tasks_mu);
    return handle().tasks.empty() && handle().stopping && handle().stopping->is_finished();
  }
  bool personal_space_row(std::int64_t cursor) {
    auto id = Uuid::parse(user_.personal_space_id);
    if (!id) return false;
    exec(
        "INSERT OR REPLACE INTO spaces (id, kind, name, permission, root_node_id, local_dir, "
        "cursor) VALUES (x'" +
        hex(*id) + "', 0, 'Personal', 1, x'000102030405060708090a0b0c0d0e0f', 'Mijn bestanden', " +
        std::to_string(cursor) + ")");
    unlock();
    return true;
  }
  static std::string hex(const Uuid& id) {
    std::string out;
    for (std::uint8_t b : id.bytes) out += fmt::format("{:02x}", b);
    return out;
  }
  std::string pull_of_personal() { return "pull_space " + user_.personal_space_id; }
};

TEST_F(EngineStartTest, TheFirstCommandIsASyncNowCountedUntilItsWorkIsDone) {
  exec(
      "INSERT INTO queue_download (item_id, priority, not_before) VALUES "
      "(2, 0, 9000000000000000)");
  actions_->hold("full_pass scan");
  start_engine();
  ASSERT_TRUE(actions_->wait_for("full_pass scan"));
  EXPECT_EQ(engine_wake().pending_commands.load(), 1u);
  EXPECT_EQ(int_value("SELECT not_before FROM queue_download"), 0) << "queues woken first";
  unlock();
  actions_->release("full_pass scan");
  ASSERT_TRUE(actions_->wait_for("run_maintenance"));
  ASSERT_TRUE(eventually([&] { return engine_wake().pending_commands.load() == 0; }));
  // The push channel connects, which runs a pass of its own.
  ASSERT_TRUE(server_.wait_for_ws_auth(1));
  ASSERT_TRUE(actions_->wait_for("full_pass"));
  EXPECT_TRUE(eventually([&] { return engine_wake().push_connected.load(); }));
}

TEST_F(EngineStartTest, StopEndsEveryTaskAndASecondStopReturnsAtOnce) {
  start_engine();
  ASSERT_TRUE(server_.wait_for_ws_auth(1));
  ASSERT_TRUE(actions_->wait_for("run_maintenance"));
  stop_engine();
  EXPECT_TRUE(all_ended());
  EXPECT_EQ(handle().commands.try_send(EngineCommand::SyncNow), common::TrySend::Closed)
      << "the run loop dropped its receiver";
  EXPECT_TRUE(server_.wait_until([&] {
    for (const auto& ws : server_.ws_connections()) {
      if (ws.open) return false;
    }
    return true;
  })) << "the push channel closed its websocket";
  stop_engine();
  EXPECT_TRUE(all_ended());
}

// One worker thread makes the order of the runtime's handlers the order they were queued in.
class EngineStopOverlapTest : public EngineStartTest {
 protected:
  EngineStopOverlapTest() { runtime_options_.worker_threads = 1; }
};

TEST_F(EngineStopOverlapTest, AnOverlappingStopWaitsForTheStopInProgress) {
  actions_->hold("clean_internal_tmp");
  start_engine();
  ASSERT_TRUE(actions_->wait_for("clean_internal_tmp"));
  // The run loop is stuck in a blocking job, which no stop cuts short: a stop cannot end until
  // the job does.
  common::JoinHandle first = runtime().spawn(core::engine::stop_engine(handle()));
  common::JoinHandle second = runtime().spawn(core::engine::stop_engine(handle()));
  // Runs after both stops have reached their first wait.
  runtime().block_on([]() -> boost::asio::awaitable<void> { co_return; }());
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished()) << "the second stop returned while the tasks still ran";
  actions_->release("clean_internal_tmp");
  ASSERT_TRUE(eventually([&] { return first.is_finished() && second.is_finished(); }));
  EXPECT_TRUE(all_ended());
}

TEST_F(EngineStartTest, AStopCutsAPassShortWhereItWaits) {
  actions_->hold("full_pass scan");
  start_engine();
  ASSERT_TRUE(actions_->wait_for("full_pass scan"));
  // The pass waits on something that will not come before the stop: the stop does not wait.
  common::JoinHandle stop = runtime().spawn(core::engine::stop_engine(handle()));
  const bool stopped = eventually([&] { return stop.is_finished(); });
  actions_->release("full_pass scan");  // lets a stop that waits for the pass end too
  ASSERT_TRUE(eventually([&] { return stop.is_finished(); }));
  EXPECT_TRUE(stopped) << "the stop waited for the pass";
  EXPECT_TRUE(all_ended());
  EXPECT_EQ(actions_->count("run_maintenance"), 0u) << "the pass went on after the stop";
}

TEST_F(EngineStartTest, ASpaceChangedMessagePullsTheSpace) {
  ASSERT_TRUE(personal_space_row(0));
  start_engine();
  ASSERT_TRUE(server_.wait_for_ws_auth(1));
  ASSERT_TRUE(actions_->wait_for("run_maintenance"));
  // A change made on the server reaches the engine as a space_changed message.
  server_.create_folder(server_.space(user_.personal_space_id)->root_node_id, "d");
  ASSERT_TRUE(actions_->wait_for(pull_of_personal()));
  // And one sent as is, at the stored cursor, does nothing.
  ASSERT_TRUE(personal_space_row(7));
  server_.ws_send_text(fmt::format(R"({{"type":"space_changed","space_id":"{}","seq":7}})",
                                   user_.personal_space_id));
  server_.ws_send_text(fmt::format(R"({{"type":"space_changed","space_id":"{}","seq":8}})",
                                   user_.personal_space_id));
  ASSERT_TRUE(actions_->wait_for(pull_of_personal(), 2));
  ASSERT_TRUE(actions_->wait_for("rescan_and_wake", 2));
  EXPECT_EQ(actions_->count(pull_of_personal()), 2u);
}

TEST_F(EngineStartTest, ALostWebsocketIsFollowedAndReconnected) {
  start_engine();
  ASSERT_TRUE(server_.wait_for_ws_auth(1));
  ASSERT_TRUE(eventually([&] { return engine_wake().push_connected.load(); }));
  ASSERT_TRUE(actions_->wait_for("full_pass"));
  server_.ws_drop();
  ASSERT_TRUE(eventually([&] { return !engine_wake().push_connected.load(); }));
  // The next websocket opens after a random wait of at most the retry base (1 s) on the clock,
  // which moves on a tenth of a second at a time until it has.
  ASSERT_TRUE(eventually([&] {
    const auto all = server_.ws_connections();
    if (all.size() == 2 && !all[0].open && all[1].authenticated) return true;
    clock_->advance(100ms);
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return engine_wake().push_connected.load(); }));
  EXPECT_TRUE(actions_->wait_for("full_pass", 2)) << "each connection runs a pass";
}

TEST_F(EngineStartTest, RefusalAndRevocationOnTheWebsocketEndTheEngine) {
  const struct {
    const char* name;
    std::function<void(ds::DriveServer&, const std::string&)> act;
    events::ProblemKind kind;
    std::string_view text;
  } cases[] = {
      {"close 4401", [](ds::DriveServer& s, const std::string&) { s.ws_close(4401); },
       events::ProblemKind::Unauthorized, kRefusedText},
      {"revoked", [](ds::DriveServer& s, const std::string& id) { s.revoke_device(id); },
       events::ProblemKind::DeviceRevoked, kUnlinkedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_engine();
    ASSERT_TRUE(server_.wait_for_ws_auth(1));
    ASSERT_TRUE(eventually([&] { return engine_wake().push_connected.load(); }));
    c.act(server_, device_.id);
    ASSERT_TRUE(eventually([&] { return engine_wake().stopped.load(); }));
    // Every task ends by itself; the stop then only collects them.
    stop_engine();
    EXPECT_TRUE(all_ended());
    EXPECT_EQ(revoked_calls_.load(), 1);
    ASSERT_EQ(problems().size(), 1u);
    EXPECT_EQ(problems()[0].kind, c.kind);
    auto status = engine_status_snapshot(shared(), engine_wake());
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->state, events::EngineState::Error);
    EXPECT_EQ(status->last_error, std::string(c.text));
    // The second case with a new device and a fresh record.
    exec("DELETE FROM meta WHERE key = 'revoked'");
    unlock();
    sink_->clear();
    revoked_calls_ = 0;
    device_ = server_.add_device(user_.id);
    auto client = remote::build_remote_client(shared().remote->server(), device_.token, {},
                                              {.clock = clock_, .random = random_});
    ASSERT_TRUE(client);
    shared().remote = *client;
    server_.clear_faults();
  }
}

TEST_F(EngineStartTest, TwoRevocationsAtOnceActOnce) {
  start_engine();
  ASSERT_TRUE(server_.wait_for_ws_auth(1));
  ASSERT_TRUE(eventually([&] { return engine_wake().push_connected.load(); }));
  // The push message reaches the run loop while a transfer worker meets the server's refusal.
  const EngineContext worker{context_.shared, handle().wake, [this] { ++revoked_calls_; },
                             handle().shutdown};
  server_.revoke_device(device_.id);
  std::thread other([&] {
    report_engine_error(worker,
                        CoreError::server({.status = 401, .code = ErrorCode::DeviceRevoked}));
  });
  other.join();
  ASSERT_TRUE(eventually([&] { return engine_wake().stopped.load(); }));
  stop_engine();
  EXPECT_EQ(revoked_calls_.load(), 1);
  EXPECT_EQ(problems().size(), 1u);
  EXPECT_EQ(text_value("SELECT value FROM meta WHERE key = 'revoked'"), "1");
}

}  // namespace
}  // namespace zimbrel::core::engine

namespace zimbrel::core::engine {
namespace {

// The engine's upload worker is the real one: a queued file goes up.
TEST_F(EngineStartTest, TheUploadWorkerSendsAQueuedFile) {
  auto space = Uuid::parse(user_.personal_space_id);
  auto root = Uuid::parse(server_.space(user_.personal_space_id)->root_node_id);
  ASSERT_TRUE(space && root);
  std::filesystem::create_directories(sync_root_ / "Personal");
  std::ofstream(sync_root_ / "Personal" / "up.txt") << "sent by the engine";
  exec(fmt::format(
      "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir, "
      "synced_once) VALUES (x'{0}', 0, 'Personal', 1, x'{1}', 1, 'Personal', 1);"
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind) "
      "VALUES (1, x'{0}', x'{1}', NULL, 'Personal', 0);"
      "INSERT INTO items (id, space_id, parent_id, name, kind, local_state, local_size) "
      "VALUES (2, x'{0}', 1, 'up.txt', 1, 2, 18);"
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key) "
      "VALUES (2, 1, x'{0}', x'0190000000007000800000000000abcd')",
      hex(*space), hex(*root)));
  unlock();
  shared().adapter = std::make_shared<local::PlainFolderAdapter>(sync_root_, 022);
  const ds::ServerLimits limits;
  shared().chunk_min = limits.chunk_min;
  shared().chunk_avg = limits.chunk_avg;
  shared().chunk_max = limits.chunk_max;
  shared().max_file_size = limits.max_file_size;

  start_engine();

  ASSERT_TRUE(server_.wait_until(
      [&] { return server_.find(user_.personal_space_id, "up.txt").has_value(); }));
  EXPECT_EQ(server_.content(server_.find(user_.personal_space_id, "up.txt")->id),
            "sent by the engine");
  ASSERT_TRUE(eventually([&] {
    const bool empty = int_value("SELECT count(*) FROM queue_upload") == 0;
    unlock();
    return empty;
  }))
      << text_value(
             "SELECT group_concat(op || ' ' || attempts || ' ' || not_before || ' ' || "
             "ifnull(last_error, '')) FROM queue_upload");
  unlock();
  EXPECT_TRUE(eventually([&] { return !engine_wake().uploading.load(); }));
  stop_engine();
}

}  // namespace
}  // namespace zimbrel::core::engine
