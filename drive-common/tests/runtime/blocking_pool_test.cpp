/*
 * Checks how BlockingPool starts threads, lets idle ones end and shuts down. Jobs block on
 * latches, so a test knows what is running when it reads thread_count() or queued().
 */
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "counter.hpp"

namespace zimbrel::common {
namespace {

TEST(BlockingPool, IdleThreadsEndAndNewJobsStillRun) {
  BlockingPool pool(4, std::chrono::milliseconds(20), "pool-test");
  Counter started;
  std::latch gate(1);
  for (int i = 0; i < 3; ++i) {
    BlockingPool::Job job = [&] {
      started.add();
      gate.wait();
    };
    ASSERT_TRUE(pool.submit(job));
  }
  started.wait_for(3);
  // All three jobs still hold their threads at the gate, so none could be reused.
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.count_down();
  wait_until([&] { return pool.thread_count() == 0; });

  Counter ran;
  BlockingPool::Job again = [&] { ran.add(); };
  ASSERT_TRUE(pool.submit(again));
  ran.wait_for(1);
}

TEST(BlockingPool, ShutdownDropsQueuedJobsAndWaitsForTheRunningOne) {
  BlockingPool pool(1, std::chrono::seconds(10), "pool-test");
  std::latch running(1);
  std::latch gate(1);
  std::atomic<bool> first_done{false};
  BlockingPool::Job first = [&] {
    running.count_down();
    gate.wait();
    first_done = true;
  };
  ASSERT_TRUE(pool.submit(first));
  running.wait();

  // The queued job records whether it ran and when it is destroyed.
  struct Probe {
    std::atomic<bool>* ran;
    std::atomic<bool>* destroyed;
    ~Probe() { *destroyed = true; }
  };
  std::atomic<bool> second_ran{false}, second_destroyed{false};
  auto probe = std::make_shared<Probe>(&second_ran, &second_destroyed);
  BlockingPool::Job second = [probe] { *probe->ran = true; };
  // The job must hold the last reference, or dropping it would not destroy the probe.
  probe.reset();
  ASSERT_TRUE(pool.submit(second));
  EXPECT_EQ(pool.queued(), 1u);

  // shutdown() blocks until the first job ends, and that job waits for the gate, so it needs its
  // own thread.
  std::thread stopper([&] { pool.shutdown(); });
  // A refused submit is the sign that shutdown has begun. Jobs accepted before then only queue
  // behind the blocked one.
  for (;;) {
    BlockingPool::Job refused = [] {};
    if (!pool.submit(refused)) {
      EXPECT_TRUE(refused);  // handed back untouched
      break;
    }
    std::this_thread::yield();
  }
  EXPECT_FALSE(first_done);  // shutdown waits for it
  gate.count_down();
  stopper.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(second_destroyed);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace zimbrel::common
