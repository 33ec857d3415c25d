// Threads for blocking work (files, hashing, multi-statement database jobs), so the runtime's
// few worker threads never block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zimbrel::common {

// Starts a thread per job while fewer than `max_threads` exist and none is idle; beyond that,
// jobs queue in submission order. A thread idle for `idle_timeout` ends.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // `thread_name` (at most 15 bytes) names every thread of the pool.
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
               std::string thread_name);
  // shutdown()
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`: true. After shutdown began it returns false and leaves `job` untouched, so
  // the caller can still complete whatever the job was meant to complete. A job must not throw.
  bool submit(Job& job);

  // Refuses new jobs, destroys the queued ones unrun, lets running jobs finish and joins every
  // thread. Idempotent. Must not be called from a pool thread.
  void shutdown();

  // Live threads, and jobs waiting for a thread (for tests and status).
  std::size_t thread_count() const;
  std::size_t queued() const;

 private:
  void work(std::uint64_t id);
  void reap_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const std::string thread_name_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::deque<Job> jobs_;
  std::map<std::uint64_t, std::thread> threads_;  // live threads by id
  std::vector<std::thread> exited_;               // ended idle threads, still to be joined
  std::size_t idle_ = 0;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
};

// Names the calling thread (Linux keeps the first 15 bytes).
void set_thread_name(const std::string& name);

}  // namespace zimbrel::common
