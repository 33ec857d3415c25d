#include "engine/uploads/upload_worker.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "content_job_fixture.hpp"
#include "fake_random.hpp"
#include "remote/client.hpp"
#include "remote/server_url.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/wait_list.hpp"
#include "statement_log.hpp"
#include "store/command_log.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;
using testing::eventually;

// Jobs the test lets end one by one: each records its start, waits for its gate, deletes its
// row as a finished job does and ends with the outcome set for it (Done by default).
class ScriptedJobs {
 public:
  UploadJobRunner runner() {
    return [this](EngineContext context, store::QueueUploadRow row) { return job(context, row); };
  }
  void finish(std::int64_t row_id) { gate(row_id).fire(); }
  void set_outcome(std::int64_t row_id, UploadOutcome outcome) {
    std::lock_guard lock(mu_);
    outcomes_.insert_or_assign(row_id, std::move(outcome));
  }
  std::vector<std::int64_t> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::size_t running() const {
    std::lock_guard lock(mu_);
    return running_.size();
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  common::Shutdown gate(std::int64_t row_id) {
    std::lock_guard lock(mu_);
    return gates_[row_id];
  }
  asio::awaitable<UploadOutcome> job(EngineContext context, store::QueueUploadRow row) {
    common::Shutdown released = gate(row.id);
    {
      std::lock_guard lock(mu_);
      started_.push_back(row.id);
      running_.insert(row.id);
      most_ = std::max(most_, running_.size());
    }
    struct Leave {
      ScriptedJobs* jobs;
      std::int64_t id;
      ~Leave() {
        std::lock_guard lock(jobs->mu_);
        jobs->running_.erase(id);
      }
    } leave{this, row.id};
    co_await released.wait();
    UploadOutcome outcome = UploadDone{};
    {
      std::lock_guard lock(mu_);
      if (auto it = outcomes_.find(row.id); it != outcomes_.end()) outcome = it->second;
    }
    if (std::holds_alternative<UploadDone>(outcome)) {
      (void)store::lock_and_delete_upload_row(*context.shared->db, row);
    }
    co_return outcome;
  }

  mutable std::mutex mu_;
  std::map<std::int64_t, common::Shutdown> gates_;
  std::map<std::int64_t, UploadOutcome> outcomes_;
  std::vector<std::int64_t> started_;
  std::set<std::int64_t> running_;
  std::size_t most_ = 0;
};

class UploadWorkerTest : public testing::ContentJobTest {
 protected:
  void TearDown() override {
    stop();
    ContentJobTest::TearDown();
  }

  // A content row of a file of `size` bytes (none: unknown); its row id.
  std::int64_t content_row(std::optional<std::int64_t> size) {
    const std::int64_t id = add_item(fmt::format("f{}", ++files_));
    if (size) exec(fmt::format("UPDATE items SET local_size = {} WHERE id = {}", *size, id));
    return queue(id, store::UploadOp::Content).id;
  }

  void start_worker() {
    context_ = context();
    worker_ = runtime_->spawn(run_upload_worker(shutdown_, context_, jobs_.runner()), "worker");
  }
  void stop() {
    if (!worker_) return;
    shutdown_.fire();
    context_.wake->upload_wake.notify();
    EXPECT_TRUE(eventually([&] { return worker_->is_finished(); }));
    worker_.reset();
  }
  // The worker's clock and randomness become the fixture's fakes (the scripted jobs ask the
  // server nothing).
  void worker_on_fakes() {
    auto url = remote::normalize_server_url(server_.base_url());
    ASSERT_TRUE(url) << url.error().text();
    auto client = remote::build_remote_client(*url, device_.token, remote::RemoteClientConfig{},
                                              {.clock = clock_, .random = random_});
    ASSERT_TRUE(client) << client.error().text();
    shared_->remote = std::move(*client);
  }
  // On the fakes: wakes the idle worker and waits until it sleeps again (each wait draws once).
  bool woken_turn() {
    const std::size_t draws = random_->fills();
    context_.wake->upload_wake.notify();
    return eventually([&] { return random_->fills() > draws && clock_->sleepers() == 1; });
  }
  bool started_exactly(const std::vector<std::int64_t>& ids) {
    return eventually([&] { return jobs_.started() == ids; }) && jobs_.started() == ids;
  }
  // Waits until the worker idles with nothing due; what it started by then is final.
  bool idles() {
    return eventually([&] { return !context_.wake->uploading.load() && jobs_.running() == 0; });
  }

  ScriptedJobs jobs_;
  std::shared_ptr<zimbrel::testing::FakeRandom> random_ =
      std::make_shared<zimbrel::testing::FakeRandom>();
  EngineContext context_;
  std::optional<common::JoinHandle> worker_;
  int files_ = 0;
};

TEST_F(UploadWorkerTest, ARowThatCannotStartIsNotPassedOver) {
  const std::int64_t small = content_row(100);
  const std::int64_t large = content_row(shared_->chunk_min + 1);
  const std::int64_t later = content_row(100);
  start_worker();

  // The large row waits for the small job; the small row after it waits for the large one.
  ASSERT_TRUE(started_exactly({small}));
  EXPECT_TRUE(context_.wake->uploading.load());
  jobs_.finish(small);
  ASSERT_TRUE(started_exactly({small, large}));
  jobs_.finish(large);
  ASSERT_TRUE(started_exactly({small, large, later}));
  jobs_.finish(later);
  EXPECT_TRUE(idles());
  EXPECT_EQ(rows("queue_upload"), 0);
}

TEST_F(UploadWorkerTest, SmallJobsRunFourAtATime) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(content_row(10));
  start_worker();

  ASSERT_TRUE(started_exactly({ids[0], ids[1], ids[2], ids[3]}));
  jobs_.finish(ids[2]);
  ASSERT_TRUE(started_exactly(ids));
  for (const std::int64_t id : ids) jobs_.finish(id);
  EXPECT_TRUE(idles());
  EXPECT_EQ(jobs_.most_at_once(), 4u);
  EXPECT_EQ(rows("queue_upload"), 0);
}

TEST_F(UploadWorkerTest, WhatCountsAsSmall) {
  const std::int64_t min = shared_->chunk_min;
  const struct {
    const char* name;
    store::UploadOp op;
    std::optional<std::int64_t> size;
    bool gone;
    bool small;
  } cases[] = {
      {"a short file", store::UploadOp::Content, 100, false, true},
      {"chunk_min bytes", store::UploadOp::Content, min, false, true},
      {"one byte more", store::UploadOp::Content, min + 1, false, false},
      {"an unknown size", store::UploadOp::Content, std::nullopt, false, false},
      {"a negative size", store::UploadOp::Content, -1, false, false},
      {"the item is gone", store::UploadOp::Content, 100, true, false},
      {"a folder creation", store::UploadOp::Mkdir, 100, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = add_item(fmt::format("s{}", ++files_));
    if (c.size) exec(fmt::format("UPDATE items SET local_size = {} WHERE id = {}", *c.size, id));
    const auto row = queue(id, c.op);
    if (c.gone) exec(fmt::format("DELETE FROM items WHERE id = {}", id));
    EXPECT_EQ(small_upload(*shared_, row), c.small);
  }
}

TEST_F(UploadWorkerTest, OutcomesAreWrittenIntoTheirRows) {
  const std::int64_t deferred = content_row(std::nullopt);
  const std::int64_t failed = content_row(std::nullopt);
  jobs_.set_outcome(deferred, UploadDefer{std::chrono::hours(1)});
  jobs_.set_outcome(failed, CoreError::protocol("a refused answer"));
  start_worker();

  ASSERT_TRUE(started_exactly({deferred}));
  jobs_.finish(deferred);
  ASSERT_TRUE(started_exactly({deferred, failed}));
  jobs_.finish(failed);
  ASSERT_TRUE(idles());

  EXPECT_EQ(int_value(fmt::format("SELECT attempts FROM queue_upload WHERE id = {}", deferred)), 0);
  EXPECT_GT(int_value(fmt::format("SELECT not_before FROM queue_upload WHERE id = {}", deferred)),
            0);
  EXPECT_EQ(int_value(fmt::format("SELECT attempts FROM queue_upload WHERE id = {}", failed)), 1);
  EXPECT_EQ(text_value(fmt::format("SELECT last_error FROM queue_upload WHERE id = {}", failed)),
            "protocol: a refused answer");
}

// With the database refusing the outcome write the row stays due as it was: running it again at
// once would repeat the upload in a loop for as long as the state disk is full. The worker rests
// instead, and the tick's wake-ups (every 2 s) do not end the rest; the clock does.
TEST_F(UploadWorkerTest, AnOutcomeTheDatabaseRefusedRestsTheWorker) {
  worker_on_fakes();
  const std::int64_t row = content_row(std::nullopt);
  jobs_.set_outcome(row, CoreError::protocol("a refused answer"));
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON queue_upload "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  start_worker();
  ASSERT_TRUE(started_exactly({row}));
  jobs_.finish(row);
  ASSERT_TRUE(eventually([&] {
    return clock_->sleepers() == 1 && !context_.wake->uploading.load() && jobs_.running() == 0;
  }));

  context_.wake->upload_wake.notify();
  EXPECT_TRUE(context_.wake->upload_wake.has_stored()) << "the wake-up ended the rest";
  EXPECT_EQ(jobs_.started(), std::vector<std::int64_t>{row});

  exec("DROP TRIGGER refuse");
  // One refusal rests at most the retry base (1 s); then the row runs again and is recorded.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(started_exactly({row, row}));
  ASSERT_TRUE(idles());
  EXPECT_EQ(int_value(fmt::format("SELECT attempts FROM queue_upload WHERE id = {}", row)), 1);
}

// An idle worker woken while nothing can have made a row startable reads nothing; a row made
// startable by a write of this connection, by one of another connection once the data version
// is read again (as the tick does before waking the workers) or by the clock starts at once.
TEST_F(UploadWorkerTest, AnIdleWorkerMissesNoRowMadeStartable) {
  worker_on_fakes();
  auto other = store::open_state_db(dir_ / "state.db", false);
  ASSERT_TRUE(other);
  const auto wake = [this] { context_.wake->upload_wake.notify(); };
  const struct {
    const char* what;
    const char* hold_back;  // run before the worker starts, on this connection
    std::function<void()> release;
  } cases[] = {
      {"the clock reaches the row's not_before", "UPDATE queue_upload SET not_before = {due}",
       [this] { clock_->advance(std::chrono::seconds(5)); }},
      {"this connection makes it due", "UPDATE queue_upload SET not_before = {due}",
       [&] {
         exec("UPDATE queue_upload SET not_before = 0");
         wake();
       }},
      {"this connection lifts the space's upload block", "UPDATE spaces SET upload_block = 1",
       [&] {
         exec("UPDATE spaces SET upload_block = 0");
         wake();
       }},
      {"another connection makes it due", "UPDATE queue_upload SET not_before = {due}",
       [&] {
         ASSERT_TRUE((*other)->lock().execute_batch("UPDATE queue_upload SET not_before = 0"));
         {
           auto tx = shared_->db->lock();
           ASSERT_TRUE(store::data_version(tx.connection()));
         }
         wake();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shutdown_ = common::Shutdown();
    const std::int64_t row = content_row(10);
    exec(
        fmt::format(fmt::runtime(c.hold_back), fmt::arg("due", clock_->wall_micros() + 5'000'000)));
    const std::size_t started = jobs_.started().size();
    start_worker();
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    const auto ran =
        zimbrel::testing::statements_during(*shared_->db, [&] { return woken_turn(); });
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, std::vector<std::string>{}) << "nothing can have changed";
    EXPECT_EQ(jobs_.started().size(), started);

    c.release();
    ASSERT_TRUE(eventually([&] { return jobs_.started().size() == started + 1; }));
    EXPECT_EQ(jobs_.started().back(), row);
    jobs_.finish(row);
    ASSERT_TRUE(idles());
    stop();
  }
}

TEST_F(UploadWorkerTest, NothingStartsWhilePausedAndRunningJobsFinish) {
  const std::int64_t first = content_row(10);
  start_worker();
  ASSERT_TRUE(started_exactly({first}));
  shared_->scheduler->paused.store(1);
  const std::int64_t second = content_row(10);
  context_.wake->upload_wake.notify();

  jobs_.finish(first);
  ASSERT_TRUE(idles());
  EXPECT_EQ(jobs_.started(), std::vector<std::int64_t>{first});
  EXPECT_EQ(rows(fmt::format("queue_upload WHERE id = {}", first)), 0);  // its outcome

  shared_->scheduler->paused.store(0);
  context_.wake->upload_wake.notify();
  ASSERT_TRUE(started_exactly({first, second}));
  jobs_.finish(second);
}

TEST_F(UploadWorkerTest, AShutdownDropsRunningJobsAndLeavesTheirRows) {
  const struct {
    const char* name;
    std::optional<std::int64_t> size;  // small jobs run beside the worker, others inside it
  } cases[] = {{"an inline job", std::nullopt}, {"small jobs", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shutdown_ = common::Shutdown();
    exec("DELETE FROM queue_upload");
    const std::int64_t a = content_row(c.size);
    const std::int64_t b = content_row(c.size);
    const std::string before = text_value(
        "SELECT group_concat(id || ':' || hex(idem_key) || ':' || attempts || ':' || not_before) "
        "FROM queue_upload");
    start_worker();
    ASSERT_TRUE(eventually([&] { return jobs_.running() == (c.size ? 2u : 1u); }));

    stop();

    EXPECT_EQ(jobs_.running(), 0u);
    EXPECT_EQ(text_value("SELECT group_concat(id || ':' || hex(idem_key) || ':' || attempts || "
                         "':' || not_before) FROM queue_upload"),
              before);
    EXPECT_FALSE(context_.wake->uploading.load());
    (void)a;
    (void)b;
  }
}

// The worker races each job against the shutdown; the losing stop branch must not unwind an
// exception per file.
TEST_F(UploadWorkerTest, EndingJobsThrowNoCancellation) {
  const struct {
    const char* name;
    std::optional<std::int64_t> size;
  } cases[] = {{"inline jobs", std::nullopt}, {"small jobs", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shutdown_ = common::Shutdown();
    const std::int64_t a = content_row(c.size);
    const std::int64_t b = content_row(c.size);
    jobs_.finish(a);
    jobs_.finish(b);
    const std::uint64_t thrown = common::detail::cancellations_thrown();
    start_worker();
    ASSERT_TRUE(eventually([&] { return rows("queue_upload") == 0; }));
    ASSERT_TRUE(idles());
    EXPECT_EQ(common::detail::cancellations_thrown() - thrown, 0u);
    stop();
  }
}

TEST_F(UploadWorkerTest, ARevokedDeviceEndsTheWorkerAfterItsFirstAnswer) {
  const std::int64_t first = content_row(std::nullopt);
  const std::int64_t second = content_row(std::nullopt);
  jobs_.set_outcome(
      first,
      CoreError::server({.status = 401, .code = ErrorCode::DeviceRevoked, .message = "revoked"}));
  start_worker();
  ASSERT_TRUE(started_exactly({first}));

  jobs_.finish(first);

  ASSERT_TRUE(eventually([&] { return worker_->is_finished(); }));
  EXPECT_EQ(jobs_.started(), std::vector<std::int64_t>{first});
  EXPECT_TRUE(context_.wake->stopped.load());
  EXPECT_EQ(rows(fmt::format("queue_upload WHERE id IN ({}, {}) AND attempts = 0", first, second)),
            2);
}

}  // namespace
}  // namespace zimbrel::core::engine
