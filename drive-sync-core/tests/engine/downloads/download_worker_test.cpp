// The download worker over a running runtime, the test drive server and a fake clock: which row
// runs next, how long it idles, and how outcomes reach the row.
#include "engine/downloads/download_worker.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "download_fixture.hpp"
#include "engine/base/wait_for_work.hpp"
#include "file_helpers.hpp"
#include "off_path_adapter.hpp"
#include "runtime/join_handle.hpp"
#include "statement_log.hpp"
#include "store/command_log.hpp"
#include "store/queue_wake.hpp"
#include "store/run_statement.hpp"
#include "store/staged.hpp"
#include "values/retry_policy.hpp"

namespace zimbrel::core::testing {
namespace {

using server::Fault;
using store::LocalState;

TEST(IdleWait, SleepsUntilTheNextDueRowWithinTenMillisecondsAndAMinute) {
  using std::chrono::microseconds;
  const Micros now = 1'000'000'000;
  struct Case {
    const char* what;
    std::optional<Micros> next_due;
    microseconds wait;
  } cases[] = {
      {"nothing due later", std::nullopt, microseconds(60'000'000)},
      {"due in 3 ms", now + 3'000, microseconds(10'000)},
      {"due in 5 s", now + 5'000'000, microseconds(5'000'000)},
      {"due in 2 hours", now + 7'200'000'000, microseconds(60'000'000)},
      {"due already", now, microseconds(60'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(engine::idle_wait(now, c.next_due), c.wait);
  }
}

class DownloadWorkerTest : public DownloadTest {
 public:
  void SetUp() override {
    DownloadTest::SetUp();
    context_.shared = shared_;
    context_.wake = std::make_shared<engine::TransferWake>();
    context_.shutdown = shutdown_;
    context_.on_revoked = [this] { ++revoked_; };
  }
  void TearDown() override {
    stop();
    server_.clear_faults();
    DownloadTest::TearDown();
  }

  void start() { task_ = runtime_->spawn(engine::run_download_worker(context_, shutdown_)); }
  // Fires the shutdown and waits for the worker's end.
  void stop() {
    if (!task_) return;
    shutdown_.fire();
    EXPECT_TRUE(runtime_->block_on(task_->join()));
    task_.reset();
  }
  // The worker sleeps in its idle wait, no job running.
  bool idle() {
    return eventually([&] { return clock_->sleepers() == 1 && !context_.wake->downloading; });
  }
  bool queue_empty() {
    return eventually([&] { return int_value("SELECT count(*) FROM queue_download") == 0; });
  }
  std::string column(const char* name, std::int64_t item) {
    auto tx = shared_->db->lock();
    auto v = store::query_value<std::string>(tx.connection(),
                                             std::string("SELECT coalesce(CAST(") + name +
                                                 " AS TEXT), 'NULL') FROM queue_download " +
                                                 "WHERE item_id = ?1",
                                             item);
    return v ? *v : "missing";
  }
  std::size_t details() { return server_.requests("GET", "/nodes/*").size(); }
  // Wakes the idle worker and waits until it sleeps again: every wait draws one number.
  bool woken_turn() {
    const std::size_t draws = random_->fills();
    context_.wake->download_wake.notify();
    return eventually([&] { return random_->fills() > draws; }) && idle();
  }

  engine::EngineContext context_;
  common::Shutdown shutdown_;
  std::optional<common::JoinHandle> task_;
  int revoked_ = 0;
};

TEST_F(DownloadWorkerTest, RowsRunByPriorityThenItemIdAndAWakeUpIsNeverLost) {
  const auto policy = queue_file(LocalState::Placeholder, pattern_bytes(1200, 51));
  const auto first = queue_file(LocalState::Placeholder, pattern_bytes(1200, 52));
  const auto second = queue_file(LocalState::Placeholder, pattern_bytes(1200, 53));
  exec("UPDATE queue_download SET priority = 1 WHERE item_id = " + std::to_string(policy.item));
  start();
  ASSERT_TRUE(queue_empty());
  const auto log = server_.requests("GET", "/nodes/*");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path(), "/api/v1/nodes/" + first.node.id);
  EXPECT_EQ(log[1].path(), "/api/v1/nodes/" + second.node.id);
  EXPECT_EQ(log[2].path(), "/api/v1/nodes/" + policy.node.id);

  // Idle now; a wake-up brings a new row in without any time passing.
  ASSERT_TRUE(idle());
  const auto late = queue_file(LocalState::Placeholder, pattern_bytes(1200, 54));
  context_.wake->download_wake.notify();
  ASSERT_TRUE(queue_empty());
  EXPECT_EQ(read_file(late.path), pattern_bytes(1200, 54));
}

TEST_F(DownloadWorkerTest, ARowDueLaterRunsOnceTheClockGetsThere) {
  queue_file(LocalState::Placeholder, pattern_bytes(800, 55));
  exec("UPDATE queue_download SET not_before = " +
       std::to_string(clock_->wall_micros() + 90'000'000));
  start();
  ASSERT_TRUE(idle());
  clock_->advance(std::chrono::seconds(60));  // one longest sleep: a look, nothing due
  ASSERT_TRUE(idle());
  EXPECT_EQ(details(), 0u);
  clock_->advance(std::chrono::seconds(30));
  ASSERT_TRUE(queue_empty());
  EXPECT_EQ(details(), 1u);
}

// While uploads run the worker's sleep leaves the upload queue out, never its own rows.
TEST_F(DownloadWorkerTest, ARowDueSoonRunsOnTimeWhetherOrNotUploadsRun) {
  for (const bool uploading : {false, true}) {
    SCOPED_TRACE(uploading ? "uploads running" : "no upload");
    context_.wake->uploading = uploading;
    const auto file = queue_file(LocalState::Placeholder, pattern_bytes(700, uploading ? 57 : 56));
    exec("UPDATE queue_download SET not_before = " +
         std::to_string(clock_->wall_micros() + 5'000'000));
    const std::size_t before = details();
    start();
    ASSERT_TRUE(idle());
    EXPECT_EQ(details(), before);
    clock_->advance(std::chrono::seconds(5));
    ASSERT_TRUE(queue_empty());
    EXPECT_EQ(read_file(file.path), pattern_bytes(700, uploading ? 57 : 56));
    stop();
    shutdown_ = common::Shutdown();
    context_.shutdown = shutdown_;
  }
}

// An idle worker woken while nothing can have made a row startable reads nothing; a write of
// this connection, one of another connection once the data version is read again (as the tick
// does before waking the workers) and the clock reaching a not_before are each seen at once.
TEST_F(DownloadWorkerTest, AWakeUpReadsNothingUntilAWriteOrTheClockCanHaveMadeARowDue) {
  auto other = store::open_state_db(dir_ / "state.db", false);
  ASSERT_TRUE(other);
  const auto make_due = [](const char* by) {
    return "UPDATE queue_download SET not_before = 0 -- " + std::string(by);
  };
  const struct {
    const char* what;
    std::function<void(DownloadWorkerTest&)> change;
  } cases[] = {
      {"the clock reaches the row's not_before",
       [](DownloadWorkerTest& t) { t.clock_->advance(std::chrono::seconds(5)); }},
      {"this connection makes it due",
       [&](DownloadWorkerTest& t) {
         t.exec(make_due("here"));
         t.context_.wake->download_wake.notify();
       }},
      {"a resume makes every deferred row due",
       [](DownloadWorkerTest& t) {
         ASSERT_TRUE(store::wake_queues(*t.shared_->db));
         t.context_.wake->download_wake.notify();
       }},
      {"another connection makes it due",
       [&](DownloadWorkerTest& t) {
         ASSERT_TRUE((*other)->lock().execute_batch(make_due("there")));
         {
           auto tx = t.shared_->db->lock();
           ASSERT_TRUE(store::data_version(tx.connection()));
         }
         t.context_.wake->download_wake.notify();
       }},
  };
  start();
  ASSERT_TRUE(idle());
  std::uint32_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = queue_file(LocalState::Placeholder, pattern_bytes(700, ++seed));
    exec("UPDATE queue_download SET not_before = " +
         std::to_string(clock_->wall_micros() + 5'000'000));
    ASSERT_TRUE(woken_turn());  // reads: this connection wrote
    const auto ran =
        zimbrel::testing::statements_during(*shared_->db, [&] { return woken_turn(); });
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, std::vector<std::string>{}) << "nothing can have changed";
    const std::size_t before = details();
    c.change(*this);
    ASSERT_TRUE(queue_empty());
    EXPECT_EQ(details(), before + 1);
    EXPECT_EQ(read_file(file.path), pattern_bytes(700, seed));
    ASSERT_TRUE(idle());
  }
}

// While uploads run the look reads the download queue alone: the writes of each upload's
// bookkeeping leave it fresh, so the wake-up after every upload outcome reads nothing; a write of
// that queue is still seen at the next wake-up.
TEST_F(DownloadWorkerTest, WhileUploadsRunOnlyAWriteOfItsQueueMakesAWakeUpRead) {
  context_.wake->uploading = true;
  const auto file = queue_file(LocalState::Placeholder, pattern_bytes(700, 90));
  exec("UPDATE queue_download SET not_before = " +
       std::to_string(clock_->wall_micros() + 5'000'000));
  start();
  ASSERT_TRUE(idle());
  exec("UPDATE items SET last_used = last_used + 1");
  exec("UPDATE queue_upload SET not_before = 0");
  std::optional<zimbrel::testing::StatementLog> log;
  {
    auto tx = shared_->db->lock();
    log.emplace(tx.connection());
  }
  ASSERT_TRUE(woken_turn());
  {
    // Told without the lock, which the uploads' bookkeeping may hold meanwhile.
    auto tx = shared_->db->lock();
    ASSERT_TRUE(woken_turn());
    EXPECT_EQ(log->take(), std::vector<std::string>{}) << "no download row can have changed";
    log.reset();
  }
  EXPECT_EQ(details(), 0u);
  exec("UPDATE queue_download SET not_before = 0");
  context_.wake->download_wake.notify();
  ASSERT_TRUE(queue_empty());
  EXPECT_EQ(read_file(file.path), pattern_bytes(700, 90));
}

TEST_F(DownloadWorkerTest, WhilePausedAWorkerOnPathsTakesNoRow) {
  shared_->scheduler->paused = scheduler::kPausedBySetting;
  const auto q = queue_file(LocalState::Placeholder, pattern_bytes(900, 56));
  start();
  ASSERT_TRUE(idle());
  EXPECT_EQ(details(), 0u);
  EXPECT_EQ(column("attempts", q.item), "0");
  shared_->scheduler->paused = 0;
  context_.wake->download_wake.notify();
  ASSERT_TRUE(queue_empty());
}

// Off paths a paused connection still hands staged content over: only rows of staged edits run.
TEST_F(DownloadWorkerTest, WhilePausedAWorkerOffPathsTakesOnlyStagedRows) {
  const auto plain = queue_file(LocalState::Placeholder, pattern_bytes(900, 63));
  const auto staged = queue_file(LocalState::Dirty, pattern_bytes(900, 64));
  {
    auto tx = shared_->db->lock();
    ASSERT_TRUE(
        store::put_staged(tx.connection(), {.item_id = staged.item, .file = "s", .size = 1}));
  }
  shared_->adapter = std::make_shared<OffPathAdapter>(dir_ / "store", [] { return true; });
  shared_->scheduler->paused = scheduler::kPausedBySetting;
  start();
  // The staged row was taken (its hand-off is refused for now: a failure is written).
  ASSERT_TRUE(eventually([&] { return column("attempts", staged.item) == "1"; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(column("attempts", plain.item), "0");
  EXPECT_EQ(details(), 0u);
}

TEST_F(DownloadWorkerTest, OutcomesAreWrittenIntoTheRow) {
  struct Case {
    const char* what;
    std::function<void(DownloadWorkerTest&, const QueuedFile&)> arrange;
    std::string attempts;
    std::string last_error;
    Micros due_after;  // not_before - now, at least
  } cases[] = {
      {"deferred by a lease",
       [](DownloadWorkerTest& t, const QueuedFile& q) {
         t.exec(
             "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
             "started_at, item_snapshot) VALUES (" +
             std::to_string(q.item) + ", 'op', 0, 0, 0, '{}')");
       },
       "0", "NULL", 2'000'000},
      {"a failure",
       [](DownloadWorkerTest& t, const QueuedFile&) {
         t.server_.add_fault({.method = "GET",
                              .path = "/nodes/*",
                              .fault = Fault::error(403, "FORBIDDEN", "not now")});
       },
       "1", "server: FORBIDDEN: not now", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = queue_file(LocalState::Placeholder, pattern_bytes(900, 57));
    c.arrange(*this, q);
    const Micros now = clock_->wall_micros();
    start();
    ASSERT_TRUE(eventually([&] {
      return column("attempts", q.item) == c.attempts &&
             column("last_error", q.item) == c.last_error &&
             std::stoll(column("not_before", q.item)) >= now + c.due_after;
    })) << column("attempts", q.item)
        << " " << column("last_error", q.item);
    stop();
    shutdown_ = common::Shutdown();
    context_.shutdown = shutdown_;
    exec("DELETE FROM queue_download; DELETE FROM eviction_leases");
  }
}

// Another device's edit of a file whose folder the user moved away before the scan saw it: the
// request comes back every 2 s for the scan to settle, and while none does, no round asks the
// server for the node or its chunks only for the commit to find the file gone. Once the folder
// is back, the next round lands it with one node detail.
TEST_F(DownloadWorkerTest, ARequestPutOffForItsLandingAsksTheServerNothingUntilItCanLand) {
  const std::string held = pattern_bytes(3000, 61);
  const std::string edit = pattern_bytes(3000, 62);
  const auto folder = server_.create_folder(root_node_, "Docs");
  const auto node = server_.create_file(folder.id, "a.txt", held, {.chunk_size = 1000});
  const std::int64_t file =
      add_item(node, LocalState::Hydrated, add_item(folder, LocalState::Hydrated));
  const std::filesystem::path docs = sync_root_ / "Personal" / "Docs";
  std::filesystem::create_directories(docs);
  write_file(docs / "a.txt", held);
  record_stat(file);
  server_.update_file(node.id, edit, {.chunk_size = 1000});
  const std::string gen = std::to_string(queue(file));
  exec("UPDATE spaces SET synced_once = 1");
  std::filesystem::rename(docs, sync_root_ / "Personal" / "Away");
  server_.clear_requests();
  const auto chunks = [&] { return server_.requests("GET", "/chunks/*").size(); };

  start();
  for (std::size_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    if (round > 1) clock_->advance(std::chrono::seconds(2));
    const std::string due = std::to_string(clock_->wall_micros() + 2'000'000);
    ASSERT_TRUE(eventually([&] { return column("not_before", file) == due; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(details(), 0u);
    EXPECT_EQ(chunks(), 0u);
    EXPECT_EQ(column("gen", file), gen);
    EXPECT_EQ(column("attempts", file), "0");
    EXPECT_EQ(int_value("SELECT synced_once FROM spaces"), 1) << "the space is not fetched whole";
  }

  std::filesystem::rename(sync_root_ / "Personal" / "Away", docs);
  clock_->advance(std::chrono::seconds(2));
  ASSERT_TRUE(queue_empty());
  EXPECT_EQ(read_file(docs / "a.txt"), edit);
  EXPECT_EQ(details(), 1u);
  EXPECT_EQ(chunks(), 3u);
}

TEST_F(DownloadWorkerTest, ARowRenewedWhileItsJobRanIsLeftAlone) {
  const auto q = queue_file(LocalState::Placeholder, pattern_bytes(900, 58));
  Fault refused = Fault::error(403, "FORBIDDEN");
  refused.hold = true;
  const int hold = server_.add_fault({.method = "GET", .path = "/chunks/*", .fault = refused});
  start();
  ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) == 1; }));
  EXPECT_TRUE(context_.wake->downloading);
  queue(q.item);
  exec("UPDATE queue_download SET not_before = 4000000000000000");
  server_.release_fault(hold);
  ASSERT_TRUE(idle());
  EXPECT_EQ(column("attempts", q.item), "0");
  EXPECT_EQ(column("last_error", q.item), "NULL");
  EXPECT_EQ(column("not_before", q.item), "4000000000000000");
}

TEST_F(DownloadWorkerTest, AShutdownDuringADownloadEndsTheWorkerAndKeepsTheRow) {
  const auto q = queue_file(LocalState::Placeholder, pattern_bytes(900, 59));
  const int hold =
      server_.add_fault({.method = "GET", .path = "/chunks/*", .fault = Fault::held()});
  start();
  ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) == 1; }));
  stop();
  EXPECT_FALSE(context_.wake->downloading);
  EXPECT_EQ(column("attempts", q.item), "0");
  EXPECT_EQ(column("not_before", q.item), "0");
  EXPECT_EQ(column("last_error", q.item), "NULL");
  server_.release_fault(hold);
}

// With the database refusing the outcome write, the row stays due; the worker rests instead of
// asking the server again at once, turn after turn.
TEST_F(DownloadWorkerTest, AFailedOutcomeWriteDoesNotRunTheRowAgainAtOnce) {
  queue_file(LocalState::Placeholder, pattern_bytes(900, 60));
  server_.add_fault({.method = "GET",
                     .path = "/nodes/*",
                     .times = server::kAlways,
                     .fault = Fault::error(403, "FORBIDDEN")});
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON queue_download "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  start();
  ASSERT_TRUE(idle());
  EXPECT_EQ(details(), 1u);
  clock_->advance(kParkingDelay);  // the parking delay of a refusal
  ASSERT_TRUE(eventually([&] { return details() == 2; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(details(), 2u);
}

// The tick wakes both workers every 2 s: a worker resting after a refused write must not take
// that for work, or a full state disk turns it into a loop of downloads (each one replacing the
// file and failing to record it). Its wake-up stays stored; the clock ends the rest.
TEST_F(DownloadWorkerTest, AWorkerWhoseOutcomeTheDatabaseRefusedRestsThroughWakeUps) {
  queue_file(LocalState::Placeholder, pattern_bytes(900, 63));
  server_.add_fault({.method = "GET",
                     .path = "/nodes/*",
                     .times = server::kAlways,
                     .fault = Fault::error(403, "FORBIDDEN")});
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON queue_download "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  start();
  ASSERT_TRUE(idle());
  ASSERT_EQ(details(), 1u);

  context_.wake->download_wake.notify();
  EXPECT_TRUE(context_.wake->download_wake.has_stored()) << "the wake-up ended the rest";
  EXPECT_EQ(details(), 1u);

  // One refusal rests at most the retry base (1 s).
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return details() == 2; }));
}

// A download that failed on a full disk waits the normal backoff, not the six hours of a parked
// row: it resumes on its own once the user frees space.
TEST_F(DownloadWorkerTest, AFullDiskWaitsTheNormalBackoff) {
  const auto q = queue_file(LocalState::Placeholder, pattern_bytes(900, 64));
  const auto row = [&] {
    auto tx = shared_->db->lock();
    return store::next_download_row(tx.connection(), clock_->wall_micros() + 1);
  }();
  ASSERT_TRUE(row && *row);
  const Micros now = clock_->wall_micros();
  const auto after = apply_download_outcome(context_, **row, CoreError::io_errno(ENOSPC));
  EXPECT_FALSE(after.stop || after.refused);
  EXPECT_EQ(column("attempts", q.item), "1");
  // Attempts 0: at most the retry base of 1 s.
  EXPECT_LE(std::stoll(column("not_before", q.item)), now + 1'000'000);
}

// Once the download that failed on a full disk gets through, the error it showed is over: the
// daemon says so as the status read by another process does. A download that never failed
// leaves the error of other work.
TEST_F(DownloadWorkerTest, ADownloadThatFailedBeforeEndsTheErrorItShowedWhenItGetsThrough) {
  queue_file(LocalState::Placeholder, pattern_bytes(900, 65));
  const auto row = [&] {
    auto tx = shared_->db->lock();
    return store::next_download_row(tx.connection(), clock_->wall_micros() + 1);
  }();
  ASSERT_TRUE(row && *row);
  engine::set_last_error(*context_.wake, std::string("of other work"));
  apply_download_outcome(context_, **row, engine::DownloadDone{});
  EXPECT_EQ(context_.wake->last_error(), "of other work");

  // Its retry gets through, or a newer version queued it again with a fresh count and that one
  // does.
  for (const std::uint32_t attempts : {1u, 0u}) {
    SCOPED_TRACE(attempts);
    apply_download_outcome(context_, **row, CoreError::io_errno(ENOSPC));
    ASSERT_TRUE(context_.wake->last_error());
    store::DownloadRequestRow other = **row;
    other.item_id += 1;
    apply_download_outcome(context_, other, engine::DownloadDone{});
    ASSERT_TRUE(context_.wake->last_error()) << "another item's download ended it";
    store::DownloadRequestRow again = **row;
    again.attempts = attempts;
    apply_download_outcome(context_, again, engine::DownloadDone{});
    EXPECT_EQ(context_.wake->last_error(), std::nullopt);
  }
}

TEST_F(DownloadWorkerTest, DoneClearsTheOfflineStateAndMakesAWaitingFreeDue) {
  const auto q = queue_file(LocalState::Placeholder, pattern_bytes(900, 61));
  exec("INSERT INTO queue_dehydrate (item_id, generation, not_before) VALUES (" +
       std::to_string(q.item) + ", 1, 4000000000000000)");
  context_.wake->offline = true;
  context_.wake->network_failures = 5;
  start();
  ASSERT_TRUE(queue_empty());
  ASSERT_TRUE(idle());
  EXPECT_FALSE(context_.wake->offline);
  EXPECT_EQ(context_.wake->network_failures, 0u);
  EXPECT_TRUE(context_.wake->dehydrate_requested);
  EXPECT_EQ(int_value("SELECT not_before FROM queue_dehydrate"), 0);
}

TEST_F(DownloadWorkerTest, ARevokedDeviceEndsTheWorkerWithoutWritingTheRow) {
  const auto q = queue_file(LocalState::Placeholder, pattern_bytes(900, 62));
  server_.revoke_device(device_.id);
  start();
  ASSERT_TRUE(eventually([&] { return task_->is_finished(); }));
  EXPECT_EQ(revoked_, 1);
  EXPECT_EQ(column("attempts", q.item), "0");
  EXPECT_EQ(column("last_error", q.item), "NULL");
}

}  // namespace
}  // namespace zimbrel::core::testing
