/*
 * Checks the status snapshot, which joins the flags of the wake record, the scheduler's pause bits
 * and counts read from the database into one state and one last error. Most tests set rows and
 * flags, then call status() and compare. The last ones pass a StatusReadCache, which spares
 * reading the database again as long as nothing was written and no waiting row fell due, and count
 * the statements this takes.
 */
#include "engine/base/engine_status.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "engine/base/device_revoked.hpp"
#include "engine_context_test.hpp"
#include "statement_log.hpp"
#include "store/command_log.hpp"
#include "store_fixtures.hpp"

namespace zimbrel::core::store {
namespace {

class EngineStatusTest : public zimbrel::testing::EngineContextTest {
 protected:
  events::StatusSnapshot status() {
    // The snapshot reads through the same database, so the test's own hold on it has to end first.
    unlock();
    auto snapshot = engine::engine_status_snapshot(*context_.shared, wake());
    EXPECT_TRUE(snapshot) << snapshot.error().text();
    // A failed snapshot is recorded above, and the test goes on with an empty one instead of
    // reading a missing value.
    return snapshot.value_or(events::StatusSnapshot{});
  }
  // `not_before` decides whether the row is due or waiting. `error` is pasted between single
  // quotes, so it must not contain one.
  void add_upload(std::int64_t item, int attempts, std::string_view error, Micros not_before) {
    exec(
        "INSERT INTO queue_upload (item_id, op, space_id, idem_key, attempts, last_error, "
        "not_before) VALUES (" +
        std::to_string(item) + ", 1, x'00', x'01', " + std::to_string(attempts) + ", '" +
        std::string(error) + "', " + std::to_string(not_before) + ")");
  }
  void add_unknown_lease() {
    exec(
        "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
        "started_at, item_snapshot, unknown) VALUES (9, 'op', 0, 0, 0, '{}', 1)");
  }
  // Later than any time the fake clock reaches here, so such a row keeps waiting.
  const Micros later_ = MAX_MICROS;
};

TEST_F(EngineStatusTest, AFreshEngineIsIdleWithNothingCounted) {
  const events::StatusSnapshot s = status();
  EXPECT_EQ(s, (events::StatusSnapshot{.engine_here = true, .state = events::EngineState::Idle}));
}

// Three sources of an error are set at once and then taken away from the top: the unknown lease
// wins over the current error, which wins over the text of an upload that failed five times.
TEST_F(EngineStatusTest, LastErrorPrecedence) {
  add_upload(1, 5, "upload failed", later_);
  engine::set_last_error(wake(), std::string("current"));
  add_unknown_lease();
  const events::StatusSnapshot with_lease = status();
  EXPECT_EQ(with_lease.last_error, std::string(engine::kEvictionProblemText));
  // Pins the length of the text, so any change to its wording that alters the length has to be
  // made here too.
  EXPECT_EQ(with_lease.last_error->size(), 263u);
  EXPECT_EQ(with_lease.state, events::EngineState::Error);

  exec("DELETE FROM eviction_leases");
  EXPECT_EQ(status().last_error, "current");
  engine::set_last_error(wake(), std::string());
  EXPECT_EQ(status().last_error, "") << "an empty current text is still a text";
  engine::set_last_error(wake(), std::nullopt);
  EXPECT_EQ(status().last_error, "upload failed");
}

// At four attempts the upload's error is hidden, at five it shows and makes the state Error. Once
// that same row falls due the state is Syncing, so due work outranks the error of a failed upload.
TEST_F(EngineStatusTest, FewerThanFiveAttemptsShowNoErrorAndWaitingWorkIsIdle) {
  add_upload(1, 4, "not yet", later_);
  const events::StatusSnapshot s = status();
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.uploads, 1u);
  EXPECT_EQ(s.state, events::EngineState::Idle) << "the only row waits for a later time";
  exec("UPDATE queue_upload SET attempts = 5");
  EXPECT_EQ(status().state, events::EngineState::Error);
  exec("UPDATE queue_upload SET not_before = 0");
  EXPECT_EQ(status().state, events::EngineState::Syncing) << "due work is syncing";
}

TEST_F(EngineStatusTest, DeferredWorkFallsDueOnTheEnginesClock) {
  add_upload(1, 0, "", clock_->wall_micros() + 60'000'000);
  EXPECT_EQ(status().state, events::EngineState::Idle) << "due in a minute of the engine's time";
  clock_->advance(std::chrono::seconds(59));
  EXPECT_EQ(status().state, events::EngineState::Idle);
  // Exactly at `not_before` the row counts as due, not only after it.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(status().state, events::EngineState::Syncing);
}

TEST_F(EngineStatusTest, StateRulesInOrder) {
  const struct {
    const char* name;
    std::uint8_t paused;
    bool stopped, offline, busy, uploading, downloading;
    events::EngineState state;
    // The number of the lowest pause bit that is set: 0b110 gives 1, 0b100 gives 2, and no bit
    // gives 255. It is filled in even when the state is not Paused, as in the first case.
    std::uint8_t pause_reason;
  } cases[] = {
      {"stopped beats paused", 0b001, true, false, false, false, false, events::EngineState::Error,
       0},
      {"paused beats offline", 0b001, false, true, false, false, false, events::EngineState::Paused,
       0},
      {"engine pause bit 1", 0b110, false, false, false, false, false, events::EngineState::Paused,
       1},
      {"engine pause bit 2", 0b100, false, false, true, false, false, events::EngineState::Paused,
       2},
      {"offline beats busy", 0, false, true, true, false, false, events::EngineState::Offline, 255},
      {"pass running", 0, false, false, true, false, false, events::EngineState::Syncing, 255},
      {"uploading", 0, false, false, false, true, false, events::EngineState::Syncing, 255},
      {"downloading", 0, false, false, false, false, true, events::EngineState::Syncing, 255},
      {"nothing", 0, false, false, false, false, false, events::EngineState::Idle, 255},
  };
  // Every flag is set anew in each round, so no case inherits one from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_.shared->scheduler->paused = c.paused;
    wake().stopped = c.stopped;
    wake().offline = c.offline;
    wake().busy = c.busy;
    wake().uploading = c.uploading;
    wake().downloading = c.downloading;
    const events::StatusSnapshot s = status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.pause_reason, c.pause_reason);
  }
}

// The two byte sums use different columns: the upload of item 1 counts its local size, 7 and not
// 100, while the download of item 2 counts the size 300, its local size being NULL.
TEST_F(EngineStatusTest, CountsComeFromTheQueueTotals) {
  exec(
      "INSERT INTO items (id, space_id, name, kind, size, local_size) VALUES "
      "(1, x'00', 'a', 1, 100, 7), (2, x'00', 'b', 1, 300, NULL);"
      "INSERT INTO queue_download (item_id, priority, gen) VALUES (2, 0, 1);"
      "INSERT INTO conflicts (kind, original_path, copy_path, created_at) VALUES "
      "(0, 'a', 'b', 0)");
  add_upload(1, 0, "", 0);
  // The push state comes from the wake record, not from the database.
  wake().push_connected = true;
  const events::StatusSnapshot s = status();
  EXPECT_EQ(s.uploads, 1u);
  EXPECT_EQ(s.upload_bytes, 7u);
  EXPECT_EQ(s.downloads, 1u);
  EXPECT_EQ(s.download_bytes, 300u);
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(s.items, 2u);
  EXPECT_TRUE(s.push);
  EXPECT_TRUE(s.engine_here);
}

TEST_F(EngineStatusTest, ARevokedEngineShowsErrorWithTheRevocationText) {
  engine::handle_device_revoked(context_, true);
  const events::StatusSnapshot s = status();
  EXPECT_EQ(s.state, events::EngineState::Error);
  EXPECT_EQ(s.last_error, "this device was unlinked; link it again to continue syncing");
}

// Kept reads must give what reading anew gives: after a write by this connection or another,
// and once a deferred row falls due although nothing was written.
TEST_F(EngineStatusTest, KeptReadsAreReadAgainAfterAnyWriteAndWhenARowFallsDue) {
  clock_->set_wall_micros(1'000'000);
  engine::StatusReadCache cache;
  // Every call shares the one cache, so each expectation below also checks that the call before
  // left nothing stale in it.
  const auto kept = [&] {
    unlock();
    auto snapshot = engine::engine_status_snapshot(*context_.shared, wake(), &cache);
    EXPECT_TRUE(snapshot) << snapshot.error().text();
    return snapshot.value_or(events::StatusSnapshot{});
  };
  EXPECT_EQ(kept().items, 0u);
  EXPECT_EQ(kept().items, 0u);
  // Written through the engine's own connection: its change count moves.
  exec("INSERT INTO items (id, space_id, name, kind) VALUES (1, x'00', 'a', 1)");
  EXPECT_EQ(kept().items, 1u);
  // Written by another connection, as another process does: the data version moves.
  Connection other = testing::open_plain(dir_ / "state.db");
  ASSERT_TRUE(
      other.execute_batch("INSERT INTO items (id, space_id, name, kind) VALUES (2, x'00', 'b', 1), "
                          "(3, x'00', 'c', 1)"));
  EXPECT_EQ(kept().items, 3u);
  ASSERT_TRUE(other.execute_batch("DELETE FROM items WHERE id = 3"));
  EXPECT_EQ(kept().items, 2u);

  // Failed five times, retried at 3 s: waiting, so the engine is not syncing.
  add_upload(1, 5, "refused", 3'000'000);
  events::StatusSnapshot s = kept();
  EXPECT_EQ(s.uploads, 1u);
  EXPECT_EQ(s.state, events::EngineState::Error);
  EXPECT_EQ(s.last_error, "refused");
  // One microsecond before the retry time the row still waits; at 3,000,000 it is due.
  clock_->set_wall_micros(2'999'999);
  EXPECT_EQ(kept().state, events::EngineState::Error);
  clock_->set_wall_micros(3'000'000);
  EXPECT_EQ(kept().state, events::EngineState::Syncing) << "due now, with nothing written";
  // What was kept while the row was due must not be used for an earlier time.
  clock_->set_wall_micros(1'000'000);
  EXPECT_EQ(kept().state, events::EngineState::Error) << "a clock gone back makes it wait again";

  // A write by the other connection has to renew the error text as well as the counts.
  ASSERT_TRUE(other.execute_batch("UPDATE queue_upload SET attempts = 0"));
  EXPECT_EQ(kept().last_error, std::nullopt);
  add_unknown_lease();
  EXPECT_EQ(kept().last_error, std::string(engine::kEvictionProblemText));
  exec("DELETE FROM eviction_leases");
  exec("DELETE FROM queue_upload");
  s = kept();
  EXPECT_EQ(s.uploads, 0u);
  EXPECT_EQ(s.state, events::EngineState::Idle);
}

TEST_F(EngineStatusTest, AnUnchangedDatabaseIsReadWithOneStatement) {
  clock_->set_wall_micros(1'000'000);
  add_upload(1, 0, "", later_);
  exec("INSERT INTO items (id, space_id, name, kind) VALUES (1, x'00', 'a', 1)");
  engine::StatusReadCache cache;
  std::optional<zimbrel::testing::StatementLog> log(std::in_place, conn());
  // With `version`, as the run loop's tick passes the one it read first.
  const auto statements_of_a_snapshot = [&](std::optional<std::int64_t> version = {}) {
    // The log is emptied after unlock(), so that only the statements of the snapshot itself are
    // counted.
    unlock();
    (void)log->take();
    EXPECT_TRUE(engine::engine_status_snapshot(*context_.shared, wake(), &cache, version));
    return log->take().size();
  };
  EXPECT_GT(statements_of_a_snapshot(), 4u) << "the first snapshot reads everything";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(statements_of_a_snapshot(), 1u) << "the data version";
  clock_->set_wall_micros(2'000'000);
  EXPECT_EQ(statements_of_a_snapshot(), 1u) << "no row fell due";

  auto version = data_version(conn());
  ASSERT_TRUE(version);
  EXPECT_EQ(statements_of_a_snapshot(*version), 0u) << "the caller's version, nothing else";
  exec("UPDATE queue_upload SET attempts = 1");
  // SQLite's data version does not move for a connection's own writes, so the same version is
  // passed and only the connection's change count can show the update.
  EXPECT_GT(statements_of_a_snapshot(*version), 1u) << "its own write: read anew";
  EXPECT_EQ(statements_of_a_snapshot(*version), 0u);
  // A version one higher looks like a commit by another connection, without one being made.
  EXPECT_GT(statements_of_a_snapshot(*version + 1), 1u) << "another's commit: read anew";
  unlock();
  log.reset();
}

// One unreadable table fails the whole snapshot; the count is not passed off as zero.
TEST_F(EngineStatusTest, AFailedReadFailsTheSnapshot) {
  exec("DROP TABLE conflicts");
  unlock();
  auto snapshot = engine::engine_status_snapshot(*context_.shared, wake());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind(), CoreError::Kind::Database);
}

}  // namespace
}  // namespace zimbrel::core::store
