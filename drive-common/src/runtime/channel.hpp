// Bounded multi-producer, single-consumer channel.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/quiet.hpp"
#include "runtime/wait_list.hpp"

namespace zimbrel::common {

// What try_send did with its item.
enum class TrySend {
  Sent,
  Full,    // dropped: the channel held `capacity` items
  Closed,  // dropped: the receiver closed the channel or is gone
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  const std::size_t capacity;
  // Guarded by mu:
  std::deque<T> items;
  std::size_t reserved = 0;  // free places handed to woken senders that have not used them yet
  std::size_t senders = 0;   // live Sender handles
  bool closed = false;       // by the receiver (or its end)
  WaitList receiver{mu};
  std::condition_variable receiver_cv;  // the receiver blocking a thread (receive_blocking)
  WaitList waiting_senders{mu};

  bool has_room_locked() const { return items.size() + reserved < capacity; }
  // Nothing more can arrive.
  bool ended_locked() const { return closed || senders == 0; }
  // An item was queued, or nothing more can arrive: the receiver looks again, wherever it waits.
  void wake_receiver_locked() {
    receiver.wake_all_locked();
    receiver_cv.notify_all();
  }
  // Hands a free place to the longest-waiting sender, so a try_send cannot overtake it.
  void offer_room_locked() {
    if (!closed && has_room_locked() && waiting_senders.wake_one_locked()) ++reserved;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// One producer's handle. Copies count as further senders; the receiver ends when every sender
// is gone. Any thread.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : st_(other.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->wake_receiver_locked();
  }

  // Queues `item` when there is room, else drops it and says why. Never waits.
  TrySend try_send(T item) {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return TrySend::Closed;
    if (!st_->has_room_locked() || st_->waiting_senders.size_locked() > 0) return TrySend::Full;
    st_->items.push_back(std::move(item));
    st_->wake_receiver_locked();
    return TrySend::Sent;
  }

  // Waits for room (senders are served first come, first served), then queues `item`: true.
  // False when the channel is closed, before or while waiting; the item is dropped. A cancelled
  // send queues nothing and throws operation_aborted.
  boost::asio::awaitable<bool> send(T item) { return send_on(st_, std::move(item)); }

 private:
  friend class Receiver<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {
    ++st_->senders;
  }

  static boost::asio::awaitable<bool> send_on(std::shared_ptr<detail::ChannelState<T>> st, T item) {
    std::shared_ptr<detail::WaitList> list(st, &st->waiting_senders);
    auto* s = st.get();
    for (;;) {
      auto park = detail::park_unless(list, [s] {
        return s->closed || (s->has_room_locked() && s->waiting_senders.size_locked() == 0);
      });
      auto how = co_await std::move(park);
      bool cancelled = detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state);
      std::unique_lock lock(s->mu);
      // A wake-up before the close handed us a free place: ours now, to use or pass on. (The
      // close wakes everyone without one, and after it places no longer matter.)
      if (how == detail::Resumed::Woken && !s->closed) --s->reserved;
      if (cancelled) {
        s->offer_room_locked();
        lock.unlock();
        detail::throw_cancelled();
      }
      if (s->closed) co_return false;
      if (s->has_room_locked()) {
        s->items.push_back(std::move(item));
        s->wake_receiver_locked();
        co_return true;
      }
      // A try_send took the free place between our wake-up and now: wait again.
    }
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The single consumer. Destroying it closes the channel.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver gone(std::move(*this));
    st_ = std::move(other.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (st_) close();
  }

  // The next item, waiting for one. None once the channel is empty and either closed or left
  // by every sender. Cancellation never costs an item: a receive cancelled before it took one
  // (also one that lost a select after its item arrived) leaves the item queued.
  boost::asio::awaitable<std::optional<T>> receive() { return or_throw(receive_on(st_)); }
  // receive() that returns Cancelled instead of throwing when cancelled.
  boost::asio::awaitable<Quiet<std::optional<T>>> receive_quiet() { return receive_on(st_); }

  // receive() for a consumer that is a thread rather than a coroutine (a job on the blocking
  // pool): blocks the calling thread until an item arrives or none can. Never call it on a
  // runtime worker thread.
  std::optional<T> receive_blocking() {
    std::unique_lock lock(st_->mu);
    st_->receiver_cv.wait(lock, [s = st_.get()] { return !s->items.empty() || s->ended_locked(); });
    return take_locked(*st_);
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(st_->mu);
    return take_locked(*st_);
  }

  // The next item if one is queued and `wanted(item)` holds; otherwise it stays first in line.
  // Never waits. `wanted` runs under the channel's lock: it must not touch the channel.
  template <typename Pred>
  std::optional<T> try_receive_if(Pred wanted) {
    std::lock_guard lock(st_->mu);
    if (st_->items.empty() || !wanted(std::as_const(st_->items.front()))) return std::nullopt;
    return take_locked(*st_);
  }

  // Refuses further sends (waiting senders return false); queued items stay receivable.
  void close() {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    st_->waiting_senders.wake_all_locked();
    st_->wake_receiver_locked();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static std::optional<T> take_locked(detail::ChannelState<T>& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> item(std::move(s.items.front()));
    s.items.pop_front();
    s.offer_room_locked();
    return item;
  }

  static boost::asio::awaitable<Quiet<std::optional<T>>> receive_on(
      std::shared_ptr<detail::ChannelState<T>> st) {
    std::shared_ptr<detail::WaitList> list(st, &st->receiver);
    auto* s = st.get();
    for (;;) {
      auto park = detail::park_quiet(list, [s] { return !s->items.empty() || s->ended_locked(); });
      if (co_await std::move(park) == detail::Resumed::Cancelled) co_return cancelled();
      // Checked before taking: a branch that lost a select leaves the item where it is.
      if (detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        co_return cancelled();
      }
      std::lock_guard lock(s->mu);
      if (auto item = take_locked(*s)) co_return std::move(item);
      if (s->ended_locked()) co_return std::optional<T>();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel holding at most `capacity` (>= 1) items.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  Sender<T> tx(st);
  Receiver<T> rx(std::move(st));
  return {std::move(tx), std::move(rx)};
}

}  // namespace zimbrel::common
