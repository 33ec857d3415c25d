#include "runtime/blocking_pool.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <system_error>

#include "runtime/join_handle.hpp"

namespace zimbrel::common {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                           std::string thread_name)
    : max_threads_(max_threads < 1 ? 1 : max_threads),
      idle_timeout_(idle_timeout),
      thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(Job& job) {
  std::vector<std::thread> exited;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    // Idle threads take queued jobs first; only when there are more jobs than idle threads
    // does a new thread start.
    if (jobs_.size() <= idle_) {
      wake = true;
    } else if (threads_.size() < max_threads_) {
      auto id = next_id_++;
      try {
        threads_.emplace(id, std::thread([this, id] { work(id); }));
      } catch (const std::system_error&) {
        // No thread to run it now; a busy thread takes it later. With none at all, refuse it.
        if (threads_.empty()) {
          job = std::move(jobs_.back());
          jobs_.pop_back();
          return false;
        }
      }
    }
    reap_locked(exited);
  }
  // Outside the lock: a thread woken under it would only wait for it again.
  if (wake) cv_.notify_one();
  for (auto& t : exited) t.join();
  return true;
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (auto& t : exited_) out.push_back(std::move(t));
  exited_.clear();
}

void BlockingPool::work(std::uint64_t id) {
  set_thread_name(thread_name_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs are meant to catch their own exceptions; this keeps a stray one from ending
        // the process.
        fmt::print(stderr, "zimbrel-drive-client: blocking job failed: {}\n",
                   describe_exception(std::current_exception()));
      }
      job = nullptr;  // its captures die outside the lock too
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    bool woken = cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) {
      // Idle too long: leave, and let the next submit or shutdown join us.
      auto self = threads_.find(id);
      exited_.push_back(std::move(self->second));
      threads_.erase(self);
      return;
    }
  }
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    for (auto& [id, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    reap_locked(threads);
    cv_.notify_all();
  }
  dropped.clear();
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace zimbrel::common
