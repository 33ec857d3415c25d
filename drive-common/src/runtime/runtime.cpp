#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace asio = boost::asio;

namespace {
thread_local Runtime* tl_current = nullptr;
}

struct Runtime::Impl {
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{
      ctx.get_executor()};
};

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      pool_(options_.max_blocking_threads, options_.blocking_idle_timeout, options_.thread_name),
      impl_(std::make_unique<Impl>()) {
  // Registered before any coroutine parks, so its shutdown runs before the scheduler's.
  detail::register_parking(impl_->ctx);
  std::size_t n = options_.worker_threads < 1 ? 1 : options_.worker_threads;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      set_thread_name(options_.thread_name);
      tl_current = this;
      for (;;) {
        try {
          impl_->ctx.run();
          return;
        } catch (...) {
          // A handler that throws must not end the worker, let alone the process.
          report("a runtime handler", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  // Frees every coroutine still suspended: their frames, and the handlers that block_on and
  // the join handles wait for.
  impl_.reset();
}

asio::any_io_executor Runtime::executor() const { return impl_->ctx.get_executor(); }

JoinHandle Runtime::spawn(asio::awaitable<void> task, std::string name) {
  if (!accepting_.load()) return JoinHandle::dropped();  // `task` dies unstarted
  return zimbrel::common::spawn(executor(), std::move(task), std::move(name), options_.report);
}

void Runtime::shutdown() {
  if (on_worker_thread()) throw std::logic_error("Runtime::shutdown called on a worker thread");
  std::lock_guard lock(shutdown_mu_);
  if (shut_down_) return;
  shut_down_ = true;
  accepting_.store(false);
  impl_->keep_running.reset();
  impl_->ctx.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  pool_.shutdown();
}

Runtime* Runtime::current() { return tl_current; }

bool Runtime::runs_here(const asio::any_io_executor& executor) const {
  return &asio::query(executor, asio::execution::context) == &impl_->ctx;
}

void Runtime::report(std::string_view what_ran, std::exception_ptr e) const {
  try {
    if (options_.report) options_.report(what_ran, describe_exception(e));
  } catch (...) {
    // The reporter's own failure has nowhere to go.
  }
}

}  // namespace zimbrel::common
