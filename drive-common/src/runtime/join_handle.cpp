/*
 * Spawns coroutines and lets others await their end. spawn shares one JoinState between the
 * returned JoinHandle and the completion handler given to co_spawn. The handler records how the
 * task ended and wakes the waiting joins, which then read the result under the state's mutex.
 */
#include "runtime/join_handle.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <mutex>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace asio = boost::asio;

namespace detail {

struct JoinState {
  std::mutex mu;
  // Guarded by mu:
  bool finished = false;
  bool returned = false;
  WaitList waiters{mu};

  void finish(bool ok) {
    std::lock_guard lock(mu);
    // The first outcome stands; a later call changes nothing and wakes nobody.
    if (finished) return;
    finished = true;
    returned = ok;
    waiters.wake_all_locked();
  }
};

namespace {

// The completion handler of a spawned task. If the runtime drops the task before it ends, the
// handler is destroyed uncalled and the join sees an abnormal end instead of waiting forever.
struct TaskCompletion {
  std::shared_ptr<JoinState> st;
  std::string name;
  TaskFailureReporter report;

  TaskCompletion(std::shared_ptr<JoinState> s, std::string n, TaskFailureReporter r)
      : st(std::move(s)), name(std::move(n)), report(std::move(r)) {}
  // Moving empties the source's st, so a moved-from handler's destructor does not report an
  // abnormal end while the task is still running.
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (st) st->finish(false);
  }

  void operator()(std::exception_ptr e) {
    // Taking st out of the member turns the destructor into a no-op, leaving the outcome to the
    // finish call below.
    auto s = std::move(st);
    if (e) {
      try {
        if (report) report(name, describe_exception(e));
      } catch (...) {
        // A failing reporter must not take the worker thread down with it.
      }
    }
    // Comes after the report, so a join that gives false for an exception resumes only once the
    // reporter has been called.
    s->finish(!e);
  }
};

asio::awaitable<bool> join_on(std::shared_ptr<JoinState> st) {
  // Points at the waiters but shares ownership of the whole JoinState, keeping the list and the
  // mutex it uses alive.
  std::shared_ptr<WaitList> list(st, &st->waiters);
  auto park = park_unless(list, [s = st.get()] { return s->finished; });
  co_await std::move(park);
  std::lock_guard lock(st->mu);
  co_return st->returned;
}

}  // namespace
}  // namespace detail

void report_task_failure_to_stderr(std::string_view task, std::string_view what) {
  fmt::print(stderr, "zimbrel-drive-client: task {} ended with an error: {}\n",
             task.empty() ? std::string_view("(unnamed)") : task, what);
}

std::string describe_exception(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Finished from the start, so join gives true without any task.
JoinHandle::JoinHandle() : st_(std::make_shared<detail::JoinState>()) { st_->finish(true); }

JoinHandle JoinHandle::dropped() {
  auto st = std::make_shared<detail::JoinState>();
  st->finish(false);
  return JoinHandle(std::move(st));
}

asio::awaitable<bool> JoinHandle::join() const { return detail::join_on(st_); }

bool JoinHandle::is_finished() const {
  std::lock_guard lock(st_->mu);
  return st_->finished;
}

JoinHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                 std::string name, TaskFailureReporter report) {
  auto st = std::make_shared<detail::JoinState>();
  asio::co_spawn(executor, std::move(task),
                 detail::TaskCompletion(st, std::move(name), std::move(report)));
  return JoinHandle(std::move(st));
}

}  // namespace zimbrel::common
