/*
 * Hands one job at a time to a worker thread through busy_, which run() sets and loop() clears;
 * both sides sleep on one condition variable.
 */
#include "chunking/side_thread.hpp"

#include <system_error>

namespace zimbrel::common {

SideThread::SideThread() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // Out of threads: jobs run on the caller's.
  }
}

SideThread::~SideThread() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !busy_; });
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SideThread::run(std::function<void()> job) {
  if (!thread_.joinable()) {
    job();
    return;
  }
  {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    busy_ = true;
  }
  cv_.notify_all();
}

void SideThread::wait() {
  // Without a worker busy_ is never set, so this returns at once.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
}

void SideThread::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return busy_ || stop_; });
    if (busy_) {
      auto job = std::move(job_);
      lock.unlock();
      job();
      lock.lock();
      // mu_ stays held until job is destroyed at the end of this block, so a waiter resumes only
      // after the captures are gone.
      busy_ = false;
      cv_.notify_all();
    } else {
      return;
    }
  }
}

}  // namespace zimbrel::common
