/*
 * Exercises Runtime as a whole: its blocking pool, thread names, block_on, failure reports and
 * shutdown. Test threads enter through block_on or spawn, coroutines run on the workers, and
 * spawn_blocking hands jobs to pool threads and resumes the caller on a worker. Latches and
 * counters fix the order between these threads. Failures are seen twice, once by the caller and
 * once by the reporter.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coroutine_loop.hpp"
#include "counter.hpp"
#include "runtime/select.hpp"
#include "runtime/wake_signal.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;

std::string thread_name() {
  // Linux limits a thread name to 15 characters and a terminating null, so it always fits.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Collects what a Runtime reports.
struct Reports {
  // Guards lines, as reports come from the runtime's threads while the test reads them from its
  // own.
  std::mutex mu;
  std::vector<std::string> lines;

  TaskFailureReporter reporter() {
    // Holds a pointer to this object, so a Reports must be declared before the Runtime that uses
    // it and so outlive it.
    return [this](std::string_view task, std::string_view what) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(task) + ": " + std::string(what));
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(RuntimeBlockingPool, RunsAtMostSixteenJobsAtOnceAndQueuesTheRest) {
  Runtime rt;
  Counter started;
  std::latch gate(1);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  auto job = [&] {
    int now = ++running;
    // Raises peak to `now` unless it is already as high. A failed exchange reloads `seen`: with
    // now 5 and seen 3, if another thread stores 6 first, seen becomes 6 and the loop ends.
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Counted only after peak is updated, so a job the test sees as started is already included in
    // the peak.
    started.add();
    gate.wait();
    --running;
  };
  auto task = [&]() -> asio::awaitable<void> { co_await rt.spawn_blocking(job); };
  std::vector<JoinHandle> tasks;
  for (int i = 0; i < 20; ++i) tasks.push_back(rt.spawn(task()));

  started.wait_for(16);
  // Wait until every job is either running or queued; with the gate closed none can end.
  wait_until([&] { return started.value() + rt.blocking_pool().queued() == 20; });
  EXPECT_EQ(rt.blocking_pool().thread_count(), 16u);
  // The 20 jobs less the 16 held at the gate.
  EXPECT_EQ(rt.blocking_pool().queued(), 4u);
  EXPECT_EQ(started.value(), 16);

  // A latch stays open once it reaches zero, so the four queued jobs pass straight through when
  // their turn comes.
  gate.count_down();
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()));
  EXPECT_EQ(started.value(), 20);
  // Read after the queue has drained, so it also covers the moments when a finishing job made room
  // for a queued one.
  EXPECT_EQ(peak.load(), 16);
}

TEST(RuntimeBlockingPool, JobRunsOffTheWorkersAndItsCallerResumesOnOne) {
  Runtime rt;
  auto body = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    // The first answer is taken inside the job on its pool thread, the second after the co_await,
    // where the coroutine has resumed.
    bool job_on_worker = co_await rt.spawn_blocking([&] { return rt.on_worker_thread(); });
    co_return std::pair(job_on_worker, rt.on_worker_thread());
  };
  auto [job_on_worker, resumed_on_worker] = rt.block_on(body());
  EXPECT_FALSE(job_on_worker);
  EXPECT_TRUE(resumed_on_worker);
}

TEST(RuntimeThreads, WorkersAndBlockingThreadsAreNamed) {
  Runtime rt;
  auto on_worker = [&]() -> asio::awaitable<std::string> { co_return thread_name(); };
  auto on_pool = [&]() -> asio::awaitable<std::string> {
    co_return co_await rt.spawn_blocking([] { return thread_name(); });
  };
  // The test's thread only waits in block_on; the coroutine runs on a worker, so it is the
  // worker's name that comes back.
  EXPECT_EQ(rt.block_on(on_worker()), "zimbrel-sync");
  EXPECT_EQ(rt.block_on(on_pool()), "zimbrel-sync");
}

TEST(RuntimeBlockingPool, FreeSpawnBlockingUsesTheCallersRuntime) {
  Runtime rt;
  auto body = []() -> asio::awaitable<int> { co_return co_await spawn_blocking([] { return 7; }); };
  EXPECT_EQ(rt.block_on(body()), 7);
  // The test's own thread belongs to no runtime, and the call itself throws, before there is
  // anything to await.
  EXPECT_THROW((void)spawn_blocking([] { return 7; }), std::logic_error);
}

// Its resumption is posted from a pool thread, which the runtime's shutdown waits for: fine for a
// coroutine of the runtime (a select's strand included), refused for one of another context.
TEST(RuntimeBlockingPool, AwaitedOnlyByCoroutinesOfTheRuntime) {
  Runtime rt;
  auto in_select = [&]() -> asio::awaitable<int> {
    auto job = rt.spawn_blocking([] { return 7; });
    // The other branch never completes, so the select can end only through the job.
    auto race = select(std::move(job), never<int>());
    co_return std::get<0>(co_await std::move(race));
  };
  EXPECT_EQ(rt.block_on(in_select()), 7);

  asio::io_context other;
  bool ran = false;
  std::string refused;
  asio::co_spawn(
      other,
      [&]() -> asio::awaitable<void> {
        try {
          co_await rt.spawn_blocking([&] { ran = true; });
        } catch (const std::logic_error& e) {
          refused = e.what();
        }
      },
      asio::detached);
  // Runs the coroutine on the test's thread, in a context the runtime does not own. The refusal
  // arrives as an exception at the co_await.
  other.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused, "spawn_blocking awaited off its runtime");
}

// A throwing job never ends the process: the caller gets Cancelled for a Result job, or the
// exception itself otherwise, and the reporter hears of it.
TEST(RuntimeBlockingPool, ExceptionInAJobComesBackToTheCaller) {
  Reports reports;
  Runtime rt(RuntimeOptions{.report = reports.reporter()});
  auto result_job = [&]() -> asio::awaitable<std::string> {
    Result<int> r = co_await rt.spawn_blocking(
        []() -> Result<int> { throw std::runtime_error("disk on fire"); });
    // A Result can carry the failure as an error, so nothing is thrown here; the next two jobs
    // have no such place for it and rethrow.
    co_return r ? "value" : r.error().text();
  };
  auto int_job = [&]() -> asio::awaitable<std::string> {
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "no exception";
  };
  auto void_job = [&]() -> asio::awaitable<std::string> {
    try {
      co_await rt.spawn_blocking([] { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(rt.block_on(result_job()), "cancelled");
  EXPECT_EQ(rt.block_on(int_job()), "caught disk on fire");
  EXPECT_EQ(rt.block_on(void_job()), "caught disk on fire");
  // One report for each of the three jobs, whether or not its caller also caught the exception.
  EXPECT_EQ(reports.taken(), std::vector<std::string>(3, "blocking job: disk on fire"));
}

TEST(RuntimeBlockOn, RefusedOnAWorkerThread) {
  Runtime rt;
  auto inner = []() -> asio::awaitable<int> { co_return 1; };
  auto outer = [&]() -> asio::awaitable<bool> {
    try {
      (void)rt.block_on(inner());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  // The outer block_on comes from the test's thread and is allowed; only the inner one, made on a
  // worker, throws.
  EXPECT_TRUE(rt.block_on(outer()));
}

TEST(RuntimeBlockOn, ExceptionOfTheWorkReachesTheCaller) {
  Reports reports;
  Runtime rt(RuntimeOptions{.report = reports.reporter()});
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("bad");
    // Unreachable, but needed to make the lambda a coroutine, so that the exception is thrown
    // inside the work and not while block_on's argument is built.
    co_return 0;
  };
  auto failing_result = []() -> asio::awaitable<Result<int>> {
    throw std::runtime_error("bad");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(failing()), std::runtime_error);
  auto r = rt.block_on(failing_result());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Cancelled);
  // Both calls are reported alike, though one rethrew and the other turned the exception into
  // Cancelled.
  EXPECT_EQ(reports.taken(), std::vector<std::string>(2, "block_on work: bad"));
}

// Work still suspended when the runtime is destroyed is dropped, and a block_on waiting for it
// returns instead of hanging.
TEST(RuntimeBlockOn, ReturnsWhenTheRuntimeIsDestroyedUnderIt) {
  for (bool result_type : {true, false}) {
    SCOPED_TRACE(result_type);
    auto rt = std::make_unique<Runtime>();
    WakeSignal never_notified;
    // Lets the test destroy the runtime only after the work has started, which means that the
    // caller is already inside block_on.
    std::latch parked(1);
    auto work_result = [&]() -> asio::awaitable<Result<int>> {
      parked.count_down();
      co_await never_notified.wait();
      co_return 1;
    };
    auto work_int = [&]() -> asio::awaitable<int> {
      parked.count_down();
      co_await never_notified.wait();
      co_return 1;
    };
    std::string outcome;
    std::thread caller([&] {
      if (result_type) {
        auto r = rt->block_on(work_result());
        outcome = r ? "value" : r.error().text();
      } else {
        try {
          outcome = std::to_string(rt->block_on(work_int()));
        } catch (const std::runtime_error&) {
          outcome = "runtime_error";
        }
      }
    });
    parked.wait();
    rt.reset();
    // Must come before outcome is read, since the caller thread writes it without a lock.
    caller.join();
    EXPECT_EQ(outcome, result_type ? "cancelled" : "runtime_error");
  }
}

TEST(RuntimeShutdown, WorkOfferedAfterShutdownIsRefusedAtOnce) {
  Runtime rt;
  rt.shutdown();
  rt.shutdown();  // idempotent
  auto work = []() -> asio::awaitable<Result<int>> { co_return 1; };
  auto r = rt.block_on(work());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Cancelled);

  auto task = []() -> asio::awaitable<void> { co_return; };
  JoinHandle h = rt.spawn(task());
  // The handle is finished as soon as spawn returns, so nobody can wait for ever on a refused
  // task.
  EXPECT_TRUE(h.is_finished());
  asio::io_context other;
  // Starts as true so that the false checked below can only have come from the join.
  bool returned = true;
  asio::co_spawn(
      other, [&]() -> asio::awaitable<void> { returned = co_await h.join(); }, asio::detached);
  other.run();
  EXPECT_FALSE(returned);
}

}  // namespace
}  // namespace zimbrel::common
