// The parking mechanism under every runtime primitive: coroutines that wait for a condition
// of a primitive's shared state sit in that state's WaitList until they are woken.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zimbrel::common::detail {

// How a parked coroutine came back from park_unless.
enum class Resumed {
  Ready,      // the condition already held when it tried to park; it has taken nothing yet
  Woken,      // a wake_*_locked call picked it: whatever that wake hands over is now its own
  Cancelled,  // only from park_quiet: its coroutine was cancelled while parked; it was handed
              // nothing
};

// The coroutines parked on one primitive. It is a member of the primitive's shared state and
// uses that state's mutex: every *_locked call needs it held. A parked coroutine leaves the list
// when it is woken, when its coroutine is cancelled (it then throws operation_aborted and was
// handed nothing), or when its execution context shuts down (its frame is destroyed).
//
// Wakers may run on any thread, also one outside the waiter's execution context. That is safe
// while the context goes away: a resumption is posted, and every copy of the waiter's executor
// made for it is destroyed, with the list's mutex held; the context's shutdown takes that same
// mutex to drop the waiters it still has here. A waker thus either finishes with the context
// before its shutdown goes on, or finds the waiter gone. (The resumed coroutine may end and its
// context be destroyed before the waker unlocks; the shutdown then waits for the unlock.)
class WaitList {
 public:
  explicit WaitList(std::mutex& mu) : mu_(mu) {}
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Resumes the longest-parked coroutine with Resumed::Woken; false when none is parked.
  bool wake_one_locked();
  // Resumes every parked coroutine with Resumed::Woken.
  void wake_all_locked();
  // Resumes with Resumed::Woken every parked coroutine whose tag satisfies `due`.
  void wake_if_locked(const std::function<bool(std::int64_t tag)>& due);
  std::size_t size_locked() const { return parked_.size(); }
  // The tag of the longest-parked coroutine; none when nobody is parked.
  std::optional<std::int64_t> front_tag_locked() const;

 private:
  friend class ParkingService;
  friend struct ParkInitiation;
  friend struct CancelParked;

  struct Parked {
    std::uint64_t id;
    std::int64_t tag;
    boost::asio::any_io_executor executor;
    boost::asio::execution_context* context;
    std::move_only_function<void(boost::system::error_code)> resume;
  };

  // Posts the resumption (never runs it inline: callers hold the mutex, and must hold it until
  // `p` is destroyed; see the class comment).
  static void resume_later(Parked p, boost::system::error_code ec);

  std::mutex& mu_;
  std::list<Parked> parked_;  // oldest first; waiters leave from anywhere in it
  std::uint64_t next_id_ = 0;
  // Contexts whose ParkingService knows this list, so that their shutdown frees our parked frames.
  std::vector<boost::asio::execution_context*> registered_;
};

// Coroutines in this layer build an awaitable in a named local and then `co_await std::move(x)`
// rather than co_await a call whose arguments are lambdas or other objects with destructors:
// GCC 12 can destroy such temporaries twice when the expression suspends.

// Parks the calling coroutine on *list until a wake, unless `ready()` (called under the list's
// mutex) already holds. Either way it comes back through its executor, never inline: a select
// thus launches all its branches before any of them can take something. Throws
// system_error(operation_aborted) when the coroutine is cancelled while parked. `list` must be
// an aliasing pointer that shares the owner's lifetime; `tag` is the caller's label for
// wake_if_locked.
boost::asio::awaitable<Resumed> park_unless(std::shared_ptr<WaitList> list,
                                            std::function<bool()> ready, std::int64_t tag = 0);

// park_unless for waits whose cancellation is routine (a select branch losing its race): a
// cancellation comes back as Resumed::Cancelled instead of an exception, as unwinding costs far
// more than the wait itself.
boost::asio::awaitable<Resumed> park_quiet(std::shared_ptr<WaitList> list,
                                           std::function<bool()> ready, std::int64_t tag = 0);

// Makes `ctx` free the coroutines parked in any WaitList when it shuts down. Parking does it
// on first use; a context calls it early so that this happens before its other services go.
void register_parking(boost::asio::execution_context& ctx);

// Parks until the calling coroutine is cancelled, then returns.
boost::asio::awaitable<void> park_forever();

// True when the coroutine owning `state` (from `co_await this_coro::cancellation_state`) has been
// cancelled. A primitive checks it after park_unless and before it takes an item, a wake-up or a
// permit, so a losing select branch takes nothing. It is not an awaitable on purpose: co_await of
// a nested awaitable throws at once in a cancelled coroutine, before a Woken waiter could pass on
// what it was handed.
bool is_cancelled(const boost::asio::cancellation_state& state);

// Throws system_error(operation_aborted). Every cancellation this layer raises goes through it.
[[noreturn]] void throw_cancelled();

// How many times throw_cancelled has thrown in this process: the cost a quiet wait avoids, for
// tests that check a path throws nothing.
std::uint64_t cancellations_thrown();

}  // namespace zimbrel::common::detail
