#pragma once

// A request body that a coroutine produces while the transport sends it, for bodies whose
// pieces cost a wait each (a bandwidth limit, a read on the blocking pool). The transport's
// thread never waits for them: finding nothing queued, it pauses the transfer until the next
// push.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "runtime/quiet.hpp"
#include "runtime/wait_list.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

// Pieces queued ahead of the transport before a push waits.
inline constexpr std::size_t kFeedAhead = 2;

// Shared by the feeding coroutine and the transport's thread; thread-safe. A run is one
// production of the body from its first byte: the transport begins a new one when it must send
// the body again (a resend on a new connection), and pushes of an earlier run are refused.
// Always owned by a shared_ptr (parked coroutines hold it).
class BodyFeed : public std::enable_shared_from_this<BodyFeed> {
 public:
  explicit BodyFeed(std::uint64_t length);
  BodyFeed(const BodyFeed&) = delete;
  BodyFeed& operator=(const BodyFeed&) = delete;

  std::uint64_t length() const { return length_; }
  // 0 at first, one more with every rewind.
  std::uint64_t run() const;

  // ---- Feeding side, coroutines
  // Queues `piece` (not empty) as the next bytes of `run`, then waits while kFeedAhead pieces
  // are queued. False when `run` is over or the body failed: the caller stops producing. Bytes
  // beyond length() fail the body with InvalidInput. Cancellable (operation_aborted); the piece
  // stays queued.
  boost::asio::awaitable<bool> push(std::uint64_t run, std::string piece);
  // Completes once a run after `run` has begun; parks until cancelled otherwise, and then
  // returns Cancelled (the feeding side is cancelled after every answer's head); a coroutine
  // cancelled before it parks throws operation_aborted.
  boost::asio::awaitable<common::Quiet<>> wait_run_after(std::uint64_t run);
  // Ends the body with `error`: the transport's next read fails the request with it. The first
  // failure stays.
  void fail(CoreError error);

  // Called once, outside the feed's lock, when the first bytes are queued or the body fails,
  // whichever comes first (at once if that happened before the call).
  void on_first_data(std::function<void()> first);

  // ---- Transport side
  // Called, outside the feed's lock, when a push or a failure arrives for a reader that found
  // nothing: the transport lets the transfer read again.
  void on_resume(std::function<void()> resume);
  // Copies queued bytes into `out` (not empty); 0 when none are queued, after which the next
  // push or failure calls the resume hook. The failure once the body failed.
  Result<std::size_t> read(std::span<char> out);
  // Starts the next run: drops the queued bytes of the current one.
  void rewind();

 private:
  // Parks until `ready` holds under the lock (checked again after every wake); Cancelled when
  // the coroutine is cancelled first.
  boost::asio::awaitable<common::Quiet<>> park_until(std::function<bool()> ready);
  // Takes the resume hook when a reader is paused; the caller calls it after unlocking.
  std::function<void()> take_resume_locked();
  // Takes the first-data hook the first time; the caller calls it after unlocking.
  std::function<void()> take_first_data_locked();

  // Constant after construction.
  const std::uint64_t length_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::uint64_t run_ = 0;
  std::deque<std::string> queued_;
  std::size_t front_taken_ = 0;  // bytes of queued_.front() already read
  std::uint64_t pushed_ = 0;     // bytes pushed in this run
  std::optional<CoreError> failure_;
  bool reader_paused_ = false;
  std::function<void()> resume_;
  bool had_data_ = false;  // bytes were queued or the body failed
  std::function<void()> first_data_;
  common::detail::WaitList waiters_{mu_};
};

}  // namespace zimbrel::core::remote
