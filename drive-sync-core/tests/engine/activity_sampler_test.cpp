/*
 * Checks how a transfer's rate is worked out from two samples of its handle, and how the sampler
 * task writes rates and heartbeats to transfer_activity. The first tests call
 * sample_transfer_rates directly with made-up times; the others run the task on a real runtime and
 * drive it with a fake clock. A row and a registered handle share an id: a test changes the
 * handle's `done`, steps the clock and then reads the row. start() has to come before step(), as
 * both take one sleeper on the clock as the sign that a tick is finished.
 */
#include "engine/activity_sampler.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/engine_record_fixture.hpp"
#include "eventually.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_list.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using zimbrel::testing::eventually;

// The rate is the bytes gained divided by the time between samples: from 1,000,000 to 3,000,000 in
// 2 s gives 1,000,000 a second. A count that went down gives 0, not a wrapped unsigned difference.
// In the 128-bit case the bytes times a billion no longer fit 64 bits although the result does; in
// the saturating case the result itself does not fit and is capped at kMax.
TEST(SampleTransferRates, RatesOnlyForGapsUpToThreeSeconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<nanoseconds> previous;  // age of the previous sample
    std::uint64_t previous_done, done;
    std::optional<std::uint64_t> rate;
    bool active = true, paused = false;
  } cases[] = {
      {"two seconds", 2s, 1000000, 3000000, 1000000},
      {"exactly three seconds still counts", 3s, 0, 3000, 1000},
      {"three and a half seconds is too long", 3500ms, 0, 3500, std::nullopt},
      {"no previous sample", std::nullopt, 0, 3000, std::nullopt},
      {"no time passed", 0s, 0, 3000, std::nullopt},
      {"fewer bytes than before", 1s, 5000, 4000, 0},
      {"128-bit arithmetic", 2s, 0, kMax / 2, kMax / 4},
      {"saturates", nanoseconds(1), 0, kMax, kMax},
      {"not active", 1s, 0, 1000, std::nullopt, false},
      {"paused", 1s, 0, 1000, std::nullopt, true, true},
  };
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = std::make_shared<store::TransferHandle>();
    handle->id = "h";
    handle->active = c.active;
    // Without a previous age sample_at stays empty, which is how a handle says that it has not
    // been sampled yet.
    if (c.previous) handle->sample_at = now - *c.previous;
    handle->sample_done = c.previous_done;
    handle->done = c.done;
    const std::shared_ptr<store::TransferHandle> handles[] = {handle};

    auto samples = sample_transfer_rates(handles, now, c.paused);

    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].handle, handle);
    EXPECT_EQ(samples[0].rate, c.rate);
    // A running transfer stores the new sample even when no rate came out, as after 3.5 s, so that
    // the next tick measures from here.
    if (c.active && !c.paused) {
      EXPECT_EQ(handle->sample_at, now);
      EXPECT_EQ(handle->sample_done, c.done);
    } else {
      EXPECT_FALSE(handle->sample_at) << "a stopped sample starts afresh";
    }
  }
}

// Handles that are not live and null entries are left out of the result altogether, unlike
// inactive ones, which still get an entry without a rate.
TEST(SampleTransferRates, SkipsHandlesNoLongerLive) {
  auto live = std::make_shared<store::TransferHandle>();
  auto gone = std::make_shared<store::TransferHandle>();
  gone->live = false;
  const std::shared_ptr<store::TransferHandle> handles[] = {gone, live, nullptr};
  auto samples = sample_transfer_rates(handles, std::chrono::steady_clock::time_point(), false);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].handle, live);
}

// The sampler task on a real runtime, over the fixture's fake clock.
class ActivitySamplerTest : public core::testing::EngineRecordTest {
 protected:
  // The task uses the context and the runtime, so it has to end before the fixture's members go.
  void TearDown() override { stop(); }

  // The row starts with a heartbeat of 1 and a rate of 55, values the tests read back as "never
  // written". `completed_at` is pasted in as SQL text, so the default NULL means unfinished.
  void insert_row(const std::string& id, std::int64_t done, std::int64_t total,
                  const char* completed_at = "NULL") {
    exec(
        "INSERT INTO transfer_activity (id,item_id,name,path,direction,done,total,started_at,"
        "completed_at,heartbeat_at,bytes_per_second) VALUES ('" +
        id + "',1,'n','p',1," + std::to_string(done) + "," + std::to_string(total) + ",1," +
        completed_at + ",1,55)");
  }
  // A registered, active transfer for the row `id`.
  std::shared_ptr<store::TransferHandle> live_transfer(const std::string& id) {
    auto handle = shared_->activity->register_transfer(id, 1);
    EXPECT_TRUE(handle);
    std::lock_guard lock((*handle)->mu);
    (*handle)->active = true;
    return *handle;
  }

  // Starts the task and waits until its first tick is written and it waits for the next.
  void start() {
    task_ = runtime_.spawn(run_activity_sampler(context_), "activity sampler");
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  }
  // Steps the clock and waits until the tick it makes due has been written.
  void step(common::Clock::Duration d) {
    clock_->advance(d);
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  }
  // Fires the Shutdown and waits for the task's end.
  bool stop() {
    // May run twice, once in a test and again from TearDown. Without a started task there is
    // nothing to join and it returns true.
    context_.shutdown.fire();
    return task_ ? runtime_.block_on(task_->join()) : true;
  }

  // quote() turns a missing rate into the text NULL, so that it can be compared as a string like a
  // number.
  std::string rate_of(const std::string& id) {
    return text_value(
        "SELECT quote(bytes_per_second) FROM transfer_activity "
        "WHERE id='" +
        id + "'");
  }
  std::int64_t column(const char* name, const std::string& id) {
    return int_value(std::string("SELECT ") + name + " FROM transfer_activity WHERE id='" + id +
                     "'");
  }

  common::Runtime runtime_;
  std::optional<common::JoinHandle> task_;
};

// The first tick is written at w0 by start() and each step adds one second, so the three rounds
// expect w0, w0 + 1,000,000 and w0 + 2,000,000 microseconds. "idle" has no handle and still gets
// its heartbeat, while its rate keeps the inserted 55.
TEST_F(ActivitySamplerTest, EveryTickRefreshesTheHeartbeatOfUnfinishedRowsAlsoWhenIdle) {
  insert_row("idle", 0, 100);
  insert_row("finished", 100, 100, "7");
  insert_row("complete", 100, 100);  // done = total: its rate is never written again
  auto complete = live_transfer("complete");
  complete->done = 100;
  const std::int64_t w0 = clock_->wall_micros();
  start();
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_EQ(column("heartbeat_at", "idle"), w0 + tick * 1'000'000);
    EXPECT_EQ(column("heartbeat_at", "complete"), w0 + tick * 1'000'000);
    EXPECT_EQ(column("heartbeat_at", "finished"), 1);
    EXPECT_EQ(rate_of("idle"), "55");
    EXPECT_EQ(rate_of("complete"), "55");
    step(1s);
  }
}

TEST_F(ActivitySamplerTest, WritesTheRateOfEachLiveTransfer) {
  insert_row("x", 0, 100'000'000);
  auto x = live_transfer("x");
  x->done = 1'000'000;
  start();
  EXPECT_EQ(rate_of("x"), "NULL") << "no rate from a first sample";
  struct Step {
    common::Clock::Duration after;
    std::uint64_t done;
    bool paused;
    // Each step depends on the sample left by the one before. The 3.5 s gap writes NULL but still
    // stores 4,000,000, so the next step gives 3,000,000 bytes in 3 s. The pause drops the sample,
    // so the first tick after it has nothing to compare with, and only the second gives 500,000.
    const char* rate;
  } steps[] = {
      {2s, 3'000'000, false, "1000000"},
      {3500ms, 4'000'000, false, "NULL"},  // too long since the last sample
      {3s, 7'000'000, false, "1000000"},
      {1s, 8'000'000, true, "NULL"},
      {1s, 9'000'000, false, "NULL"},  // the first tick after resuming
      {1s, 9'500'000, false, "500000"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.done);
    x->done = s.done;
    shared_->scheduler->paused = s.paused ? scheduler::kPausedBySetting : 0;
    step(s.after);
    EXPECT_EQ(rate_of("x"), s.rate);
    EXPECT_EQ(column("sampled_at", "x"), clock_->wall_micros()) << "sampled_at is always fresh";
  }
}

// The sampler ticks every second for the engine's whole life: a tick must cost no unwinding.
TEST_F(ActivitySamplerTest, AnIdleTickThrowsNothing) {
  start();
  // Read after start(), so that only the five idle ticks are counted.
  const std::uint64_t before = common::detail::cancellations_thrown();
  for (int tick = 0; tick < 5; ++tick) step(1s);
  EXPECT_EQ(common::detail::cancellations_thrown() - before, 0u);
}

TEST_F(ActivitySamplerTest, FailedTickIsRolledBackAndTheNextOneWrites) {
  insert_row("idle", 0, 100);
  insert_row("x", 0, 100);
  auto x = live_transfer("x");
  x->done = 10;
  // The rate update of "x" fails after the heartbeats were written in the same transaction.
  exec(
      "CREATE TRIGGER fail_rate BEFORE UPDATE OF bytes_per_second ON transfer_activity "
      "BEGIN SELECT RAISE(ABORT, 'rate refused'); END");
  start();
  EXPECT_EQ(column("heartbeat_at", "idle"), 1) << "rolled back";
  {
    // The failed tick must not leave its transaction open on the shared connection. The braces
    // release the lock before exec() takes it again.
    store::Tx tx = shared_->db->lock();
    EXPECT_FALSE(tx.in_transaction());
  }
  exec("DROP TRIGGER fail_rate");
  x->done = 1010;
  step(1s);
  EXPECT_EQ(column("heartbeat_at", "idle"), clock_->wall_micros());
  // The failed tick's sample of 10 bytes lives in the handle and outlasts the rollback: 1010 - 10
  // bytes in one second give 1000. Had it been lost, the rate would be NULL.
  EXPECT_EQ(rate_of("x"), "1000");
}

TEST_F(ActivitySamplerTest, ShutdownWhileWaitingEndsTheTaskWithoutAnotherTick) {
  insert_row("idle", 0, 100);
  const std::int64_t w0 = clock_->wall_micros();
  start();
  EXPECT_TRUE(stop());
  EXPECT_EQ(clock_->sleepers(), 0u);
  // Time enough for several more ticks; the heartbeat must stay at the first one.
  clock_->advance(5s);
  EXPECT_EQ(column("heartbeat_at", "idle"), w0);
}

// With the Shutdown fired and the first tick due, the random draw decides which comes first.
TEST_F(ActivitySamplerTest, RandomDrawPicksBetweenShutdownAndADueTick) {
  struct Case {
    std::uint64_t draw;
    bool ticks;
  } cases[] = {{0, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    exec("DELETE FROM transfer_activity");
    insert_row("idle", 0, 100);
    // One scripted draw for the single choice the task makes: 0 takes the Shutdown, 1 takes the
    // tick. In both cases the task then ends, which is why the join below returns.
    random_->script({c.draw});
    // The Shutdown is fired before the spawn, so that it and the first tick are both ready when
    // the task first chooses.
    context_.shutdown = common::Shutdown();
    context_.shutdown.fire();
    auto task = runtime_.spawn(run_activity_sampler(context_));
    EXPECT_TRUE(runtime_.block_on(task.join()));
    EXPECT_EQ(column("heartbeat_at", "idle"), c.ticks ? clock_->wall_micros() : 1);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
