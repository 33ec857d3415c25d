// A channel for exactly one value.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mu;
  // Guarded by mu:
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiter{mu};
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

// Sends at most once; dropping it unsent ends the receiver's wait with none. Any thread.
template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender gone(std::move(*this));
    st_ = std::move(other.st_);
    return *this;
  }
  ~OneshotSender() { end(); }

  // Hands `value` to the receiver: true. False, and `value` is dropped, when the receiver is
  // gone. The sender is used up either way.
  bool send(T value) { return !send_or_return(std::move(value)); }

  // The same, but a value the receiver can no longer take comes back to the caller instead of
  // being dropped in here: for values whose destructor must not run where the caller stands
  // (under a lock it would take again). None when the value was handed over.
  std::optional<T> send_or_return(T value) {
    auto st = std::exchange(st_, nullptr);
    std::lock_guard lock(st->mu);
    st->sender_gone = true;
    if (st->receiver_gone) return std::optional<T>(std::move(value));
    st->value.emplace(std::move(value));
    st->waiter.wake_all_locked();
    return std::nullopt;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  void end() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_gone = true;
    st_->waiter.wake_all_locked();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver gone(std::move(*this));
    st_ = std::move(other.st_);
    return *this;
  }
  // A value sent but never taken is destroyed here, on the receiver's side. Left in the shared
  // state, it would die with whoever drops the state last, possibly a sender still inside the
  // lock its destructor takes (a TransferPermit under its pool's mutex).
  ~OneshotReceiver() {
    if (!st_) return;
    std::optional<T> untaken;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_gone = true;
      untaken.swap(st_->value);
    }
  }

  // The value, waiting for it; none when the sender was dropped without sending (or the value
  // was already received). A receive cancelled before it took the value leaves it in place.
  boost::asio::awaitable<std::optional<T>> receive() { return receive_on(st_); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  static boost::asio::awaitable<std::optional<T>> receive_on(
      std::shared_ptr<detail::OneshotState<T>> st) {
    std::shared_ptr<detail::WaitList> list(st, &st->waiter);
    auto* s = st.get();
    for (;;) {
      auto park = detail::park_unless(list, [s] { return s->value || s->sender_gone; });
      co_await std::move(park);
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        detail::throw_cancelled();
      }
      std::lock_guard lock(s->mu);
      if (s->value) {
        std::optional<T> out(std::move(*s->value));
        s->value.reset();
        co_return std::move(out);
      }
      if (s->sender_gone) co_return std::nullopt;
    }
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace zimbrel::common
