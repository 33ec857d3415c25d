/*
 * Passes an upload body from a producing coroutine to a reader that never waits. push queues a
 * piece and then parks until fewer than kFeedAhead pieces are queued; read copies bytes out and,
 * when it has none to give, marks the reader paused so that the next data or failure calls the
 * resume callback. rewind starts a new run with an empty queue, and pushes of an earlier run
 * return false. The first failure is kept, even across a rewind. All of this state is guarded by
 * mu_.
 */
#include "remote/body_feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>

namespace zimbrel::core::remote {

namespace asio = boost::asio;

BodyFeed::BodyFeed(std::uint64_t length) : length_(length) {}

std::uint64_t BodyFeed::run() const {
  std::lock_guard lock(mu_);
  return run_;
}

asio::awaitable<common::Quiet<>> BodyFeed::park_until(std::function<bool()> ready) {
  // This pointer aims at the wait list but shares ownership of the whole feed, which keeps the
  // feed alive while a coroutine is parked on it.
  std::shared_ptr<common::detail::WaitList> list(shared_from_this(), &waiters_);
  for (;;) {
    auto park = common::detail::park_quiet(list, ready);
    if (co_await std::move(park) == common::detail::Resumed::Cancelled) {
      co_return common::cancelled();
    }
    if (common::detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return common::cancelled();
    }
    // The state can change between the wake-up and this point, so the condition is tested again
    // under the lock and the coroutine parks again if it no longer holds.
    std::lock_guard lock(mu_);
    if (ready()) co_return common::Quiet<>{};
  }
}

std::function<void()> BodyFeed::take_resume_locked() {
  if (!reader_paused_) return {};
  // Clearing the flag gives one resume call per pause. The callback is copied, not moved, because
  // later pauses need it again.
  reader_paused_ = false;
  return resume_;
}

std::function<void()> BodyFeed::take_first_data_locked() {
  if (had_data_) return {};
  // Set even when no callback is registered yet; on_first_data then sees it and calls its callback
  // at once.
  had_data_ = true;
  return std::exchange(first_data_, {});
}

asio::awaitable<bool> BodyFeed::push(std::uint64_t run, std::string piece) {
  std::function<void()> resume;
  std::function<void()> first;
  {
    std::lock_guard lock(mu_);
    if (run != run_ || failure_) co_return false;
    // Compares with the bytes left, which cannot wrap because pushed_ never exceeds length_. With
    // a length of 10 and 8 pushed, a piece of 2 is queued and a piece of 3 fails the feed.
    if (piece.size() > length_ - pushed_) {
      failure_ =
          CoreError::invalid_input(fmt::format("upload body gave more than its {} bytes", length_));
      resume = take_resume_locked();
      first = take_first_data_locked();
      waiters_.wake_all_locked();
    } else if (!piece.empty()) {
      pushed_ += piece.size();
      queued_.push_back(std::move(piece));
      resume = take_resume_locked();
      first = take_first_data_locked();
    }
  }
  // Called after the lock is released, so a callback may call read or another method that takes
  // mu_.
  if (first) first();
  if (resume) resume();
  // A rewind or a failure also ends this wait; the final test then returns false, telling the
  // producer to stop this run.
  auto room = common::or_throw(
      park_until([this, run] { return run != run_ || failure_ || queued_.size() < kFeedAhead; }));
  co_await std::move(room);
  std::lock_guard lock(mu_);
  co_return run == run_ && !failure_;
}

asio::awaitable<common::Quiet<>> BodyFeed::wait_run_after(std::uint64_t run) {
  auto next = park_until([this, run] { return run_ > run; });
  co_return co_await std::move(next);
}

void BodyFeed::fail(CoreError error) {
  std::function<void()> resume;
  std::function<void()> first;
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = std::move(error);
    resume = take_resume_locked();
    first = take_first_data_locked();
    waiters_.wake_all_locked();
  }
  if (first) first();
  if (resume) resume();
}

void BodyFeed::on_first_data(std::function<void()> first) {
  {
    std::lock_guard lock(mu_);
    if (!had_data_) {
      first_data_ = std::move(first);
      return;
    }
  }
  first();
}

void BodyFeed::on_resume(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  resume_ = std::move(resume);
}

Result<std::size_t> BodyFeed::read(std::span<char> out) {
  std::lock_guard lock(mu_);
  if (failure_) return std::unexpected(*failure_);
  std::size_t given = 0;
  while (given < out.size() && !queued_.empty()) {
    const std::string& front = queued_.front();
    const std::size_t n = std::min(out.size() - given, front.size() - front_taken_);
    std::memcpy(out.data() + given, front.data() + front_taken_, n);
    given += n;
    front_taken_ += n;
    // A place in the queue is freed only when a piece is used up; a partly read one stays at the
    // front, with front_taken_ marking where the next read goes on.
    if (front_taken_ == front.size()) {
      queued_.pop_front();
      front_taken_ = 0;
      waiters_.wake_all_locked();
    }
  }
  if (given == 0) reader_paused_ = true;
  return given;
}

void BodyFeed::rewind() {
  std::lock_guard lock(mu_);
  // The new number makes parked pushes of the old run return false and lets wait_run_after finish.
  // pushed_ restarts at 0 because the new run supplies the body from its beginning.
  ++run_;
  queued_.clear();
  front_taken_ = 0;
  pushed_ = 0;
  reader_paused_ = false;
  waiters_.wake_all_locked();
}

}  // namespace zimbrel::core::remote
