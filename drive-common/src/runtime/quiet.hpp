// Waits that report their cancellation as a value. A select branch that loses its race is
// cancelled every time, and unwinding an exception through its coroutines costs far more than
// the wait itself; the engine's idle loops lose several branches each tick.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <type_traits>
#include <utility>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

// The coroutine was cancelled before the wait completed; it took nothing.
struct Cancelled {};

// What a quiet wait returns: its value, or Cancelled.
template <typename T = void>
using Quiet = std::expected<T, Cancelled>;

inline std::unexpected<Cancelled> cancelled() { return std::unexpected(Cancelled{}); }

// The throwing form of a quiet wait: operation_aborted when it was cancelled.
template <typename T>
boost::asio::awaitable<T> or_throw(boost::asio::awaitable<Quiet<T>> wait) {
  auto done = co_await std::move(wait);
  if (!done) detail::throw_cancelled();
  if constexpr (!std::is_void_v<T>) co_return std::move(*done);
}

}  // namespace zimbrel::common
