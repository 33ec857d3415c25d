#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zimbrel::common {

// One thread beside the caller's, for work that overlaps the caller's own (hashing one part of a
// buffer while the caller reads another). One job at a time: run() hands it over, wait() returns
// once it is done. When the thread cannot be started, run() does the job at once.
class SideThread {
 public:
  SideThread();
  // Waits for the job in hand and ends the thread.
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // The job must not throw; the previous one must have been waited for.
  void run(std::function<void()> job);
  void wait();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  std::function<void()> job_;
  bool busy_ = false;
  bool stop_ = false;

  std::thread thread_;  // not joinable when it could not be started
};

// Waits for the jobs of up to two side threads as the scope ends, a throw included: a job may use
// what the scope holds. A null thread is passed over.
class SideJobsWait {
 public:
  explicit SideJobsWait(SideThread* a, SideThread* b = nullptr) : sides_{a, b} {}
  ~SideJobsWait() {
    for (SideThread* side : sides_) {
      if (side != nullptr) side->wait();
    }
  }
  SideJobsWait(const SideJobsWait&) = delete;
  SideJobsWait& operator=(const SideJobsWait&) = delete;

 private:
  std::array<SideThread*, 2> sides_;
};

}  // namespace zimbrel::common
