// A process killed while its commit is on the way: the next start commits under the same key,
// so the server keeps one node and one version.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "child_engine.hpp"
#include "child_process.hpp"
#include "content_job_fixture.hpp"
#include "remote/client.hpp"
#include "remote/server_url.hpp"
#include "scheduler/scheduler.hpp"
#include "store/state_db.hpp"

namespace zimbrel::core::engine {
namespace {

namespace ds = zimbrel::testing::drive_server;

// The child, with the parent's folder, the server's address and the device token as its
// arguments: the engine record of the parent's state.db, sync root and device, running the first
// queued upload until the parent kills it.
TEST(UploadCrashChild, DISABLED_UploadsUntilKilled) {
  const auto args = zimbrel::testing::child_args();
  ASSERT_EQ(args.size(), 3u);
  auto engine = zimbrel::testing::child_engine_record(args[0]);
  ASSERT_TRUE(engine) << engine.error().text();
  const std::shared_ptr<EngineShared> shared = *engine;
  shared->scheduler =
      scheduler::make_scheduler(scheduler::make_transfer_slot_pools(), shared->connection_id,
                                std::make_shared<zimbrel::testing::FakeClock>());
  auto url = remote::normalize_server_url(args[1]);
  ASSERT_TRUE(url);
  auto client = remote::build_remote_client(*url, args[2], {});
  ASSERT_TRUE(client);
  shared->remote = *client;
  shared->activity = std::make_unique<store::ActivityTracker>(
      shared->db, [] { return std::chrono::steady_clock::now(); });
  const ds::ServerLimits limits;
  shared->chunk_min = limits.chunk_min;
  shared->chunk_avg = limits.chunk_avg;
  shared->chunk_max = limits.chunk_max;
  shared->max_file_size = limits.max_file_size;
  std::optional<store::QueueUploadRow> row;
  {
    store::Tx tx = shared->db->lock();
    auto next = store::next_upload_row(tx.connection(), std::numeric_limits<Micros>::max(), 0);
    ASSERT_TRUE(next && *next);
    row = **next;
  }
  common::Runtime runtime;
  const EngineContext context{
      .shared = shared, .wake = std::make_shared<TransferWake>(), .on_revoked = {}, .shutdown = {}};
  auto outcome = runtime.block_on(run_upload_job(context, *row));
  ADD_FAILURE() << "not killed: " << testing::outcome_text(outcome);
}

class UploadCrashTest : public testing::ContentJobTest {};

TEST_F(UploadCrashTest, TheNextStartCommitsAKilledUploadUnderTheSameKey) {
  const std::int64_t id = local_file("crash.txt", "sent by a process that dies");
  const auto row = *queued(id, store::UploadOp::Content);
  const int hold =
      server_.add_fault({.method = "POST", .path = "/nodes", .fault = ds::Fault::held()});

  auto child = zimbrel::testing::ChildProcess::disabled_test(
      "UploadCrashChild.DISABLED_UploadsUntilKilled",
      {dir_.path().native(), server_.base_url(), device_.token},
      zimbrel::testing::ChildOutput::ParentStderr);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) >= 1; }));
  EXPECT_TRUE(zimbrel::testing::killed_by(child.kill(), SIGKILL));
  // The held create reaches the server now; its answer goes nowhere.
  server_.release_fault(hold);
  server_.clear_faults();
  EXPECT_EQ(item_int(id, "local_state"), 3);

  EXPECT_EQ(testing::outcome_text(run_job(*queued(id, store::UploadOp::Content))), "done");

  const auto creates = server_.requests("POST", "/nodes");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].header("idempotency-key"), row.idem_key.to_string());
  EXPECT_EQ(creates[1].header("idempotency-key"), row.idem_key.to_string());
  ASSERT_EQ(server_.children(root_node_).size(), 1u);
  const auto node = server_.find(personal(), "crash.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(server_.versions(node->id).size(), 1u);
  EXPECT_EQ(server_.content(node->id), "sent by a process that dies");
  EXPECT_EQ(item_int(id, "local_state"), 1);
}

}  // namespace
}  // namespace zimbrel::core::engine
