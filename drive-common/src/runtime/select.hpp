// Waiting on the first of several awaitables, the others being cancelled.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/quiet.hpp"
#include "runtime/run_on.hpp"
#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace detail {

template <typename T>
struct SelectValue {
  using type = T;
};
template <>
struct SelectValue<void> {
  using type = std::monostate;
};
// A quiet branch's alternative holds what it waited for.
template <typename T>
struct SelectValue<Quiet<T>> : SelectValue<T> {};

template <typename T>
inline constexpr bool kIsQuiet = false;
template <typename T>
inline constexpr bool kIsQuiet<Quiet<T>> = true;

// A branch's value as alternative I of V; none when a quiet branch was cancelled (it lost).
template <std::size_t I, typename V, typename T>
boost::asio::awaitable<std::optional<V>> select_branch(boost::asio::awaitable<T> branch) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    co_return std::optional<V>(std::in_place, std::in_place_index<I>);
  } else if constexpr (kIsQuiet<T>) {
    T done = co_await std::move(branch);
    if (!done) co_return std::nullopt;
    if constexpr (std::is_void_v<typename T::value_type>) {
      co_return std::optional<V>(std::in_place, std::in_place_index<I>);
    } else {
      co_return std::optional<V>(std::in_place, std::in_place_index<I>, std::move(*done));
    }
  } else {
    T value = co_await std::move(branch);
    co_return std::optional<V>(std::in_place, std::in_place_index<I>, std::move(value));
  }
}

// Runs on a strand of its own. Every branch then resumes on that strand, and the first to
// finish wins and cancels the others within the same handler: a branch that resumes later sees
// its cancellation before it takes anything (see park_unless and is_cancelled). Every
// cancellation of a branch is emitted on that strand too (by the group, or by run_on's emit),
// so co_spawn hands it to the branch inline instead of posting a pointer to it.
template <typename V, std::size_t... I, typename... Ts>
boost::asio::awaitable<V> select_on_strand(std::size_t first, std::index_sequence<I...>,
                                           boost::asio::awaitable<Ts>... branches) {
  namespace asio = boost::asio;
  constexpr std::size_t kCount = sizeof...(Ts);
  auto strand = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(strand, std::declval<asio::awaitable<std::optional<V>>>(),
                                     asio::deferred));
  std::vector<Op> natural;
  natural.reserve(kCount);
  (natural.push_back(
       asio::co_spawn(strand, select_branch<I, V>(std::move(branches)), asio::deferred)),
   ...);
  // Branches that are ready together resume in launch order, so the launch order is the
  // order in which ready branches are tried.
  std::vector<Op> ops;
  ops.reserve(kCount);
  for (std::size_t k = 0; k < kCount; ++k) ops.push_back(std::move(natural[(first + k) % kCount]));

  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto done = co_await std::move(wait);
  auto& order = std::get<0>(done);
  auto& errors = std::get<1>(done);
  auto& values = std::get<2>(done);
  std::size_t winner = order[0];
  if (errors[winner]) std::rethrow_exception(errors[winner]);
  // A quiet branch ends first without a value only when the select itself was cancelled.
  if (!values[winner]) throw_cancelled();
  co_return std::move(*values[winner]);
}

}  // namespace detail

// The result of a select: alternative i holds branch i's value (std::monostate for a void
// branch; for a Quiet<T> branch, its T), so `index()` names the branch that won.
template <typename... Ts>
using Selected = std::variant<typename detail::SelectValue<Ts>::type...>;

// Awaits the first of `branches` to complete and returns its value; the others are cancelled
// and awaited before it returns (so a branch that ignores cancellation, such as spawn_blocking,
// holds the select until it ends). When several of this layer's branches are ready at once, the
// first ready one in the order first, first+1, ..., wrapping around, wins: the run loop passes
// a random `first`. A branch that throws when it completes first makes select throw the same;
// a cancelled select throws operation_aborted. The branches run on a strand of their own.
//
// A branch that returns Quiet<T> (the *_quiet waits of this layer) loses by returning Cancelled
// instead of throwing, so a select whose losers are all quiet throws nothing, and throws once
// (operation_aborted) when it is cancelled itself.
//
// Losing costs nothing with the branches of this layer (channel receive, WakeSignal::wait,
// Shutdown::wait, Semaphore::acquire, oneshot receive, Clock sleeps): a branch that loses the
// race takes no item, wake-up or permit. Other awaitables lose whatever they completed with
// after the winner; a select nested in a branch is such an awaitable. Asio's `||` operators
// lose items this way too (they nest, and their branches do not share a strand), hence this.
template <typename... Ts>
boost::asio::awaitable<Selected<Ts...>> select_from(std::size_t first,
                                                    boost::asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1);
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  auto on_strand = detail::select_on_strand<Selected<Ts...>>(
      first % sizeof...(Ts), std::index_sequence_for<Ts...>{}, std::move(branches)...);
  // Not co_spawn(strand, ..., use_awaitable): see run_on for why.
  auto run = detail::run_on(std::move(strand), std::move(on_strand));
  co_return co_await std::move(run);
}

// select_from(0, branches...): the earlier branch wins among ready ones.
template <typename... Ts>
boost::asio::awaitable<Selected<Ts...>> select(boost::asio::awaitable<Ts>... branches) {
  return select_from(0, std::move(branches)...);
}

// A branch that is never ready (a disabled source): completes only by throwing
// operation_aborted when cancelled.
template <typename T = void>
boost::asio::awaitable<T> never() {
  auto park = detail::park_forever();
  co_await std::move(park);
  detail::throw_cancelled();
}

// never() that returns Cancelled instead of throwing.
template <typename T = void>
boost::asio::awaitable<Quiet<T>> never_quiet() {
  auto park = detail::park_forever();
  co_await std::move(park);
  co_return cancelled();
}

}  // namespace zimbrel::common
