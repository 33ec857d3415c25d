// The asynchronous runtime: worker threads running coroutines, plus a pool for blocking jobs.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "error/core_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/join_handle.hpp"

namespace zimbrel::common {

struct RuntimeOptions {
  std::size_t worker_threads = 2;
  std::size_t max_blocking_threads = 16;
  std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10);
  std::string thread_name = "zimbrel-sync";
  // Told about tasks, blocking jobs and block_on work that ended with an exception.
  TaskFailureReporter report = report_task_failure_to_stderr;
};

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename U>
struct IsResult<std::expected<U, CoreError>> : std::true_type {};
}  // namespace detail

// Work that ends without a result (an exception, or the runtime shut down under it) comes back
// the same way from spawn_blocking and block_on: as CoreError::Cancelled when the work returns
// a Result, else as the exception (std::runtime_error when the runtime dropped the work).
// Exceptions are also handed to the reporter. Nothing ever ends the process.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // shutdown(), then destroys the coroutines that never finished.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the worker threads. Valid as long as the Runtime; after shutdown() work
  // posted to it never runs.
  boost::asio::any_io_executor executor() const;

  // Starts `task` on the workers (see zimbrel::common::spawn). After shutdown the task is
  // dropped and the handle reports an abnormal end.
  JoinHandle spawn(boost::asio::awaitable<void> task, std::string name = {});

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
  // fn's result. Not cancellable: the caller resumes only after fn has returned, so fn may use
  // the caller's locals by reference. The awaiting coroutine must run on this runtime (else
  // std::logic_error), which is what makes the pool thread's post back safe: see the body.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn);

  // Runs `work` on the runtime and waits for its result: the blocking public calls use it.
  // Must not be called on a worker thread (it would block one of the two), which throws
  // std::logic_error. If the Runtime is destroyed meanwhile, the work is dropped and block_on
  // returns as described above instead of waiting forever.
  template <typename T>
  T block_on(boost::asio::awaitable<T> work);

  // Stops accepting work, stops the workers at their next handler (coroutines stay suspended),
  // destroys queued blocking jobs unrun and waits for the running ones. Idempotent. Must not be
  // called on a worker thread.
  void shutdown();

  // On a worker thread of a runtime: that runtime; elsewhere null.
  static Runtime* current();
  bool on_worker_thread() const { return current() == this; }

  BlockingPool& blocking_pool() { return pool_; }

 private:
  struct Impl;

  // Whether `executor` runs handlers on this runtime's context (a strand over it too).
  bool runs_here(const boost::asio::any_io_executor& executor) const;

  // Hands the failure to the reporter; never throws.
  void report(std::string_view what_ran, std::exception_ptr e) const;

  template <typename T>
  static T end_without_result(std::exception_ptr e);

  template <typename T>
  struct BlockOnDone;

  RuntimeOptions options_;
  BlockingPool pool_;
  std::unique_ptr<Impl> impl_;
  std::vector<std::thread> workers_;
  std::atomic<bool> accepting_{true};
  std::mutex shutdown_mu_;
  bool shut_down_ = false;  // guarded by shutdown_mu_
};

// spawn_blocking on the runtime of the calling worker thread: for coroutines on a Runtime.
// Throws std::logic_error on any other thread.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("spawn_blocking outside a runtime worker thread");
  return rt->spawn_blocking(std::move(fn));
}

template <typename T>
T Runtime::end_without_result(std::exception_ptr e) {
  if constexpr (detail::IsResult<T>::value) {
    return fail(CoreError::cancelled());
  } else {
    if (e) std::rethrow_exception(e);
    throw std::runtime_error("the runtime shut down before the work ended");
  }
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::spawn_blocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "a blocking job returns a value");
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> out;
  std::exception_ptr error;
  bool refused = false;
  boost::system::error_code ec;
  auto executor = co_await asio::this_coro::executor;
  // The pool thread posts the resumption and drops its copy of `executor` before the job ends,
  // and shutdown() waits for running jobs before the context goes. That holds only for a
  // coroutine of this runtime's own context.
  if (!runs_here(executor)) throw std::logic_error("spawn_blocking awaited off its runtime");
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto initiation = [&](auto handler) {
    BlockingPool::Job job = [&fn, &out, &error, &refused, executor,
                             h = std::move(handler)]() mutable {
      if (!refused) {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            out.emplace();
          } else {
            out.emplace(fn());
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      asio::post(executor, [h = std::move(h)]() mutable { std::move(h)({}); });
    };
    if (!accepting_.load() || !pool_.submit(job)) {
      // Not queued: resume the caller without running fn.
      refused = true;
      job();
    }
  };
  auto op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(initiation), token);
  co_await std::move(op);
  if (!out) {
    if (error) report("blocking job", error);
    co_return end_without_result<R>(error);
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

template <typename T>
struct Runtime::BlockOnDone {
  std::promise<T> promise;

  void operator()(std::exception_ptr e) requires std::is_void_v<T> {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value();
    }
  }
  template <typename U = T>
  void operator()(std::exception_ptr e, U value) requires(!std::is_void_v<T>) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value));
    }
  }
};

template <typename T>
T Runtime::block_on(boost::asio::awaitable<T> work) {
  if (on_worker_thread()) throw std::logic_error("block_on called on a runtime worker thread");
  if (!accepting_.load()) return end_without_result<T>(nullptr);
  BlockOnDone<T> done;
  auto result = done.promise.get_future();
  // Destroying the work unfinished destroys `done` with it, which breaks the promise.
  boost::asio::co_spawn(executor(), std::move(work), std::move(done));
  try {
    return result.get();
  } catch (const std::future_error&) {
    return end_without_result<T>(nullptr);
  } catch (...) {
    auto e = std::current_exception();
    report("block_on work", e);
    return end_without_result<T>(e);
  }
}

}  // namespace zimbrel::common
