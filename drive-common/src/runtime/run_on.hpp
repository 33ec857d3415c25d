// Awaiting a coroutine that runs on another executor of the same execution context.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace zimbrel::common::detail {

// What the caller's side and the spawned side of one run_on share. Only handlers on the
// target executor touch it, so that executor (a strand) serialises them.
struct RunOnLink {
  boost::asio::cancellation_signal signal;  // the spawned coroutine's cancellation
  bool done = false;                        // the spawned coroutine has completed
};

// Sits in the caller's cancellation slot and carries each cancellation to the target.
template <typename Executor>
struct ForwardCancellation {
  std::shared_ptr<RunOnLink> link;
  Executor target;

  void operator()(boost::asio::cancellation_type_t type) {
    boost::asio::post(target, [link = link, type] {
      if (!link->done) link->signal.emit(type);
    });
  }
};

// The spawned coroutine's completion handler. It names no executor, so co_spawn runs it on the
// target and hands the link's emits to the coroutine directly instead of posting them.
template <typename Handler, typename T>
struct FinishRunOn {
  using cancellation_slot_type = boost::asio::cancellation_slot;

  std::shared_ptr<RunOnLink> link;
  Handler handler;

  cancellation_slot_type get_cancellation_slot() const noexcept { return link->signal.slot(); }

  void operator()(std::exception_ptr e, T value) {
    link->done = true;
    auto caller = boost::asio::get_associated_executor(handler);
    boost::asio::dispatch(caller, [h = std::move(handler), e, v = std::move(value)]() mutable {
      std::move(h)(e, std::move(v));
    });
  }
};

// Runs `work` on `target` (a strand of the caller's execution context) and resumes the caller on
// its own executor with the result or the exception. Cancelling the caller cancels `work`.
//
// Safe whatever the order of cancellation and completion: a cancellation reaches `work` only
// through an emit posted to `target`, and the completion marks the link done there too, so an
// emit either finds `work` still running or sees `done` and does nothing. The caller's slot,
// every posted emit and the completion handler share the link, so none outlives its signal.
// (Asio's co_spawn onto another executor posts its emit with a raw pointer into the caller's
// slot, which the caller's resumption frees.) Emit the caller's cancellation where the caller
// runs, as for any Asio slot.
template <typename T, typename Executor>
boost::asio::awaitable<T> run_on(Executor target, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto initiation = [target](auto handler, asio::awaitable<T> w) {
    auto link = std::make_shared<RunOnLink>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<ForwardCancellation<Executor>>(link, target);
    asio::co_spawn(target, std::move(w),
                   FinishRunOn<decltype(handler), T>{std::move(link), std::move(handler)});
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(initiation), asio::use_awaitable, std::move(work));
  co_return co_await std::move(op);
}

}  // namespace zimbrel::common::detail
