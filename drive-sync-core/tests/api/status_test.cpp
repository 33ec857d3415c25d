// Status snapshots of either side, and waiting until the engine here is quiet.
#include <gtest/gtest.h>

#include <future>

#include "api/commands.hpp"
#include "api/file_secret_store.hpp"
#include "api/revocation.hpp"
#include "api/status_reads.hpp"
#include "core_api_test.hpp"
#include "engine/engine.hpp"
#include "engine_test.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;

// Tests share this fixture's SQL rows: one space holding three items, and one queued upload for
// each of them. The read-side tests open the home as an observer, so that no engine runs and the
// status has to come from what the database holds.
class StatusTest : public CoreApiTest {
 protected:
  // Remote and local sizes differ tenfold, so a byte total shows which column it was summed from:
  // the three uploads give 100 + 200 + 300 = 600 from local_size, and a download of item 1 gives
  // 10 from size.
  static constexpr std::string_view kSpaceAndItems =
      "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) "
      "VALUES (x'01010101010101010101010101010101', 0, 'Mine', 1, "
      "x'02020202020202020202020202020202', 'Mine');"
      "INSERT INTO items (id, space_id, name, kind, size, local_size) VALUES "
      "(1, x'01010101010101010101010101010101', 'a', 1, 10, 100), (2, "
      "x'01010101010101010101010101010101', 'b', 1, 20, 200), (3, "
      "x'01010101010101010101010101010101', 'c', 1, 30, 300);";
  // The rows name items 1 to 3 of kSpaceAndItems, so that batch has to be written first. They set
  // no not_before, which leaves them due at once.
  static constexpr std::string_view kThreeUploads =
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES "
      "(1, 1, x'01010101010101010101010101010101', x'11111111111111111111111111111111'), (2, 1, "
      "x'01010101010101010101010101010101', x'12121212121212121212121212121212'), (3, 1, "
      "x'01010101010101010101010101010101', x'13131313131313131313131313131313');";
};

// Revocation outranks a pause, and a pause outranks the queues. The case that is both revoked and
// paused shows the order: its state is Error, yet its pause reason is still reported.
TEST_F(StatusTest, ReadSideStateFollowsRevokedThenPausedThenQueues) {
  struct Case {
    const char* name;
    std::string extra_sql;
    core::events::EngineState state;
    // 0 when the settings row 'paused' holds '1', and 255 when the connection is not paused. It is
    // read independently of the state.
    std::uint8_t pause_reason;
  };
  // For a pause the value counts: '1' pauses, while 'yes' leaves the three uploads syncing. For a
  // revocation the row itself counts: even the value '0' gives Error.
  const Case cases[] = {
      {"nothing queued", "DELETE FROM queue_upload;", core::events::EngineState::Idle, 255},
      {"three uploads", "", core::events::EngineState::Syncing, 255},
      {"paused", "INSERT INTO settings VALUES ('paused', '1');", core::events::EngineState::Paused,
       0},
      {"paused other text", "INSERT INTO settings VALUES ('paused', 'yes');",
       core::events::EngineState::Syncing, 255},
      {"revoked", "INSERT INTO meta VALUES ('revoked', '');", core::events::EngineState::Error,
       255},
      {"revoked and paused",
       "INSERT INTO meta VALUES ('revoked', '0'); INSERT INTO settings VALUES ('paused', '1');",
       core::events::EngineState::Error, 0},
  };
  std::uint8_t fill = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ConnectionId id = add_connection({.fill = fill++});
    // The case's own SQL runs last, so that the first case can delete the three uploads queued
    // just before it.
    write(id, std::string(kSpaceAndItems) + std::string(kThreeUploads) + c.extra_sql);
    api::CoreConfig observer = config();
    observer.observer = true;
    open_api(observer, seams());
    auto status = api_->get_status(id);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->state, c.state);
    EXPECT_EQ(status->pause_reason, c.pause_reason);
    EXPECT_FALSE(status->push);
    EXPECT_FALSE(status->engine_here);
    // A revoked connection says what to do about it, whatever else failed.
    const bool revoked = c.state == core::events::EngineState::Error;
    // The uploads here have no failure recorded, so the revoked cases are the ones with an error
    // to show, and its text is the fixed one for a revoked connection.
    EXPECT_EQ(status->last_error,
              revoked ? std::optional<std::string>(api::kRevokedConnectionText) : std::nullopt);
    EXPECT_EQ(status->items, 3u);
    EXPECT_EQ(status->downloads, 0u);
    // A pause or a revocation changes the state but not the counts: the three uploads and their
    // 600 bytes stay visible. They are gone just in the case that deleted them.
    const bool queued = c.state != core::events::EngineState::Idle;
    EXPECT_EQ(status->uploads, queued ? 3u : 0u);
    EXPECT_EQ(status->upload_bytes, queued ? 600u : 0u);
    // Closes this case's api before the next round adds a connection and opens the home again.
    api_.reset();
  }
}

// For work that is due, an error is shown from the fifth attempt on. With 4 attempts the row still
// counts as syncing and its text is held back; with 5 the text appears.
TEST_F(StatusTest, ReadSideLastErrorNeedsFiveAttempts) {
  const core::ConnectionId id = add_connection();
  write(id, std::string(kSpaceAndItems) +
                "INSERT INTO queue_download (item_id, priority, attempts, last_error) VALUES "
                "(1, 1, 4, 'four times');");
  api::CoreConfig observer = config();
  observer.observer = true;
  open_api(observer, seams());
  auto status = api_->get_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_error, std::nullopt);
  EXPECT_EQ(status->state, core::events::EngineState::Syncing);
  // Item 1 has size 10 and local_size 100: a download counts the remote size.
  EXPECT_EQ(status->download_bytes, 10u);

  // Written while the session is open, so the next get_status has to read the queue again. The
  // queue holds a single row, hence no WHERE.
  write(id, "UPDATE queue_download SET attempts = 5, last_error = 'five times'");
  status = api_->get_status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_error, "five times");
}

// A transfer waiting for its retry after a failure (a download on a full disk) is what the daemon
// shows as its error: read-side the status says so too, not that it is syncing. Work that is due
// is syncing whatever failed before.
TEST_F(StatusTest, ReadSideWorkWaitingAfterAFailureIsAnError) {
  // A not_before of 9000000000000000 lies far ahead of the clock, so such a row waits; a row
  // without one is due. A waiting row shows its error after a single attempt, whereas the due
  // upload with 2 attempts stays below the five that a due row needs. Waiting without any error is
  // Idle, as nothing can be done now.
  const struct {
    const char* name;
    std::string rows;
    core::events::EngineState state;
    std::optional<std::string> last_error;
  } cases[] = {
      {"waits after a failure",
       "INSERT INTO queue_download (item_id, priority, attempts, last_error, not_before) VALUES "
       "(1, 1, 1, 'No space left on device', 9000000000000000);",
       core::events::EngineState::Error, "No space left on device"},
      {"waits without a failure",
       "INSERT INTO queue_download (item_id, priority, not_before) VALUES "
       "(1, 1, 9000000000000000);",
       core::events::EngineState::Idle, std::nullopt},
      {"due again after a failure",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key, attempts, last_error) VALUES "
       "(1, 1, x'01010101010101010101010101010101', x'11111111111111111111111111111111', 2, "
       "'refused');",
       core::events::EngineState::Syncing, std::nullopt},
      {"five failures waiting",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key, attempts, last_error, "
       "not_before) VALUES (1, 1, x'01010101010101010101010101010101', "
       "x'11111111111111111111111111111111', 5, 'five times', 9000000000000000);",
       core::events::EngineState::Error, "five times"},
  };
  std::uint8_t fill = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ConnectionId id = add_connection({.fill = fill++});
    write(id, std::string(kSpaceAndItems) + c.rows);
    api::CoreConfig observer = config();
    observer.observer = true;
    open_api(observer, seams());
    auto status = api_->get_status(id);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->state, c.state);
    EXPECT_EQ(status->last_error, c.last_error);
    api_.reset();
  }
}
// The two failures are kept apart: an id that was never added is NotFound, while a connection
// whose session has been closed is still known and answers FileInUse.
TEST_F(StatusTest, OperationsOnAMissingOrClosedSessionFail) {
  const core::ConnectionId id = add_connection();
  open_api();
  const core::ConnectionId absent = connection_id_of(0x02);
  EXPECT_EQ(api_->get_status(absent).error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(api_->wait_until_synced(absent).error().kind(), CoreError::Kind::NotFound);
  session(id)->close();
  EXPECT_EQ(api_->get_status(id).error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(api_->wait_until_synced(id).error().kind(), CoreError::Kind::FileInUse);
}

// An observer has no engine whose rest it could wait for, so the call fails at once with
// NotEngineProcess instead of blocking.
TEST_F(StatusTest, WaitingNeedsTheEngineHere) {
  const core::ConnectionId id = add_connection();
  api::CoreConfig observer = config();
  observer.observer = true;
  open_api(observer, seams());
  auto waited = api_->wait_until_synced(id);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), CoreError::Kind::NotEngineProcess);
}

// `sync-now --wait` with no daemon: the engine starts with a SyncNow of its own, and the
// command's arrives while the engine is still starting. Both ask for a pass that has not begun,
// so the tree is scanned once, and the wait still ends only after that pass.
TEST_F(StatusTest, ASyncNowSentWhileTheEngineStartsIsAnsweredByItsFirstPass) {
  const core::ConnectionId id = add_connection();
  write(id, kSpaceAndItems);
  // The hold has to be in place before open_api starts the engine; set later, the engine could
  // already be past this step and the command would no longer arrive during the start.
  actions_->hold("clean_internal_tmp");
  open_api();
  ASSERT_TRUE(session(id)->engine);
  ASSERT_TRUE(actions_->wait_for("clean_internal_tmp"));
  ASSERT_TRUE(api::send_command(*session(id), core::store::CommandKind::SyncNow));
  // Released before the wait, which blocks this thread: with the step still held, the engine could
  // not reach its first pass.
  actions_->release("clean_internal_tmp");
  auto waited = api_->wait_until_synced(id);
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_TRUE(*waited);
  // Both commands, the engine's own and the one sent, are counted as handled although the scan and
  // the maintenance each ran once.
  EXPECT_EQ(session(id)->engine->wake->pending_commands.load(), 0u);
  EXPECT_EQ(actions_->count("full_pass scan"), 1u);
  EXPECT_EQ(actions_->count("run_maintenance"), 1u);
}

// Asks pending_work_due directly, without an engine, at the fixed time 1000. A row with not_before
// 2000 is therefore still 1000 away, and a row without one is due. An upload block holds back ops
// 1 and 2 but lets op 3 through, since a move sends no content.
TEST_F(StatusTest, DueWorkFollowsTheTransferWorkersRules) {
  struct Case {
    const char* name;
    std::string rows;
    bool due;
  };
  const Case cases[] = {
      {"nothing queued", "", false},
      {"a content upload",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES "
       "(1, 1, x'01010101010101010101010101010101', x'11111111111111111111111111111111');",
       true},
      {"an upload due later",
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key, "
       "not_before) VALUES (1, 1, x'01010101010101010101010101010101', "
       "x'11111111111111111111111111111111', 2000);",
       false},
      {"content of a blocked space",
       "UPDATE spaces SET upload_block = 1;"
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key) "
       "VALUES (1, 1, x'01010101010101010101010101010101', x'11111111111111111111111111111111'), "
       "(2, 2, x'01010101010101010101010101010101', x'12121212121212121212121212121212');",
       false},
      {"a move in a blocked space",
       "UPDATE spaces SET upload_block = 1;"
       "INSERT INTO queue_upload (item_id, op, space_id, idem_key) "
       "VALUES (1, 3, x'01010101010101010101010101010101', x'11111111111111111111111111111111');",
       true},
      {"a download", "INSERT INTO queue_download (item_id, priority) VALUES (2, 1);", true},
      {"a download due later",
       "INSERT INTO queue_download (item_id, priority, not_before) "
       "VALUES (2, 1, 2000);",
       false},
  };
  const core::ConnectionId id = add_connection();
  write(id, kSpaceAndItems);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one connection, so each round first empties both queues and lifts the block
    // that an earlier case may have set.
    write(id,
          "DELETE FROM queue_upload; DELETE FROM queue_download; "
          "UPDATE spaces SET upload_block = 0;" +
              c.rows);
    auto db = core::store::open_state_db(connection_folder(id) / "state.db", true);
    ASSERT_TRUE(db);
    auto due = api::pending_work_due(**db, 1000);
    ASSERT_TRUE(due) << due.error().text();
    EXPECT_EQ(*due, c.due);
  }
}

// Runs each test against a live engine that has finished its first pass, so that whatever a test
// sees afterwards comes from its own steps.
class WaitTest : public StatusTest {
 protected:
  // The space and its items are written before open_api, so that the engine finds them when it
  // starts.
  void SetUp() override {
    StatusTest::SetUp();
    id_ = add_connection();
    write(id_, kSpaceAndItems);
    open_api();
    ASSERT_TRUE(session(id_)->engine);
    // The first SyncNow has been handled: the loop is at rest.
    ASSERT_TRUE(actions_->wait_for("full_pass scan"));
    // A scan that has begun does not mean its command is done: the count falls to 0 once the
    // command is handled. Without this wait, the first SyncNow could mix into the counts that the
    // tests check.
    ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
  }
  // Looked up on each call rather than kept, because a test may shut the session down and open
  // another, whose engine has its own wake.
  core::engine::TransferWake& wake() { return *session(id_)->engine->wake; }

  core::ConnectionId id_;
};

TEST_F(WaitTest, TheEnginesStatusCountsItemsWrittenByAnyone) {
  auto status = api_->get_status(id_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->engine_here);
  EXPECT_EQ(status->items, 3u);
  // Asked again with nothing written in between. The two writes below must then each show in the
  // very next status, so a count remembered from an earlier call may not outlive a write.
  EXPECT_EQ(api_->get_status(id_)->items, 3u);
  // Another process's write, then one through the session's own connection.
  write(id_,
        "INSERT INTO items (id, space_id, name, kind) VALUES "
        "(4, x'01010101010101010101010101010101', 'd', 1)");
  EXPECT_EQ(api_->get_status(id_)->items, 4u);
  {
    // The enclosing block gives the lock back before the status is read again.
    core::store::Tx tx = session(id_)->db->lock();
    ASSERT_TRUE(
        tx.connection().execute_batch("INSERT INTO items (id, space_id, name, kind) VALUES "
                                      "(5, x'01010101010101010101010101010101', 'e', 1)"));
  }
  EXPECT_EQ(api_->get_status(id_)->items, 5u);
}

TEST_F(WaitTest, APausedEngineIsQuietWithTransfersQueued) {
  // Paused before the rows are written; the other way round, the engine could start on the uploads
  // first.
  ASSERT_TRUE(api_->set_paused(id_, true));
  write(id_, kThreeUploads);
  auto waited = api_->wait_until_synced(id_);
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_TRUE(*waited);
}

// Both queues hold a row, but neither is due for a long time. The wait returns true, so being
// quiet means having no due work, not having empty queues.
TEST_F(WaitTest, RetriesDueLaterDoNotKeepTheWaitGoing) {
  write(id_,
        "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES "
        "(1, 1, x'01010101010101010101010101010101', x'11111111111111111111111111111111', "
        "9000000000000000);"
        "INSERT INTO queue_download (item_id, priority, not_before) VALUES "
        "(2, 1, 9000000000000000);");
  auto waited = api_->wait_until_synced(id_);
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_TRUE(*waited);
}

TEST_F(WaitTest, ContentOfASpaceBlockedByItsQuotaIsNotDueWork) {
  // The block is set ahead of the inserts, so the upload worker never meets these rows in an open
  // space.
  write(id_, "UPDATE spaces SET upload_block = 1;" + std::string(kThreeUploads));
  auto waited = api_->wait_until_synced(id_);
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_TRUE(*waited);
  // All three rows are still queued and untried: the wait ended because they are not due, not
  // because they were worked off.
  EXPECT_EQ(int_value(id_, "SELECT count(*) FROM queue_upload WHERE attempts = 0"), 3);
}

TEST_F(WaitTest, ACommandNotYetHandledKeepsTheWaitGoing) {
  // Held before the command is sent, so that the pass it causes stops at the scan and the command
  // stays unhandled. The scan awaited below is the second one, as SetUp already saw the first.
  actions_->hold("full_pass scan");
  ASSERT_TRUE(api::send_command(*session(id_), core::store::CommandKind::SyncNow));
  auto waited = std::async(std::launch::async, [&] { return api_->wait_until_synced(id_); });
  // Counted from the send until handled, and the loop is busy with it meanwhile.
  ASSERT_TRUE(actions_->wait_for("full_pass scan", 2));
  // A zero timeout only polls: the waiting call must not have returned yet.
  EXPECT_NE(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(wake().pending_commands.load(), 1u);
  actions_->release("full_pass scan");
  auto result = waited.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(*result);
  EXPECT_EQ(wake().pending_commands.load(), 0u);
}

// A revoked run loop ends with its commands still counted; the stopped engine must not be
// waited on for the hour: the wait ends with the revocation, also when it comes mid-wait.
TEST_F(WaitTest, AStoppedEngineEndsTheWaitWithTheRevocationWithCommandsLeftCounted) {
  // Counts three commands that nobody sent, so the engine never works them off and the wait cannot
  // end by itself.
  wake().pending_commands.fetch_add(3);
  auto waited = std::async(std::launch::async, [&] { return api_->wait_until_synced(id_); });
  EXPECT_NE(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  wake().stopped.store(true);
  auto result = waited.get();
  // Taken back before the first assertion that can leave the test, so that teardown finds the
  // engine's own count.
  wake().pending_commands.fetch_sub(3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), api::revoked_connection_error().text());
}

TEST_F(WaitTest, ARevokedEngineDropsItsTokenAndRefusesEngineCommands) {
  ASSERT_TRUE(server_.wait_for_ws_auth(1));
  // The device is revoked only when the push connection stands at both ends: the server has seen
  // its authentication and the engine has flagged it as connected.
  ASSERT_TRUE(eventually([&] { return wake().push_connected.load(); }));
  server_.revoke_device(device_.id);
  ASSERT_TRUE(eventually([&] { return wake().stopped.load(); }));
  // The run loop has ended: a command sent now would never be taken.
  const std::string revoked = api::revoked_connection_error().text();
  auto sent = api::send_command(*session(id_), core::store::CommandKind::SyncNow);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), revoked);
  auto waited = api_->wait_until_synced(id_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), revoked);
  // The engine flags the stop first, then drops the token and records the error.
  api::FileSecretStore secrets(home_ / "secrets");
  // The lookup must succeed and find no token; one that fails does not count as a dropped token.
  EXPECT_TRUE(eventually([&] {
    auto token = secrets.lookup(api::device_token_key(id_));
    return token && *token == std::nullopt;
  }));
  EXPECT_TRUE(eventually([&] {
    auto status = api_->get_status(id_);
    return status && status->state == core::events::EngineState::Error;
  }));
}

// Plays the full hour on a fake clock in steps of one second. The wait then ends with a value of
// false, not with an error: giving up is an ordinary outcome.
TEST_F(WaitTest, AnEngineThatNeverQuietensIsGivenUpAfterAnHour) {
  // A clock apart from the engines' own, so that stepping through the hour does not move the
  // engine's timers.
  auto wait_clock = std::make_shared<FakeClock>();
  core::api::CoreSeams stepped = seams();
  stepped.clock = wait_clock;
  // The api from SetUp has to be gone before the same home is opened with the stepped clock.
  api_->shutdown_all_sessions();
  api_.reset();
  open_api(config(), stepped);
  ASSERT_TRUE(session(id_)->engine);
  wake().uploading.store(true);  // a job that never ends

  const auto start = wait_clock->now();
  auto waited = std::async(std::launch::async, [&] { return api_->wait_until_synced(id_); });
  while (waited.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // The idle upload worker clears the flag when it finds no row: set it again each step.
    wake().uploading.store(true);
    // Time moves only while someone sleeps on the clock. Otherwise this loop could run past the
    // 3700 second limit before the waiting thread had looked even once.
    if (wait_clock->sleepers() > 0) wait_clock->advance(std::chrono::seconds(1));
    ASSERT_LT(wait_clock->now() - start, std::chrono::seconds(3700)) << "the wait did not end";
  }
  wake().uploading.store(false);
  auto result = waited.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(*result);
  // Together with the limit in the loop this pins the end of the wait between 3600 and 3700
  // seconds.
  EXPECT_GE(wait_clock->now() - start, std::chrono::seconds(3600));
}

}  // namespace
}  // namespace zimbrel::testing
