// Spawning tasks and awaiting their end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zimbrel::common {

// Told about a task that ended with an exception: the task's name and the exception's text.
// Called on the thread the task ended on; must not throw.
using TaskFailureReporter = std::function<void(std::string_view task, std::string_view what)>;

// The default reporter: one line on stderr.
void report_task_failure_to_stderr(std::string_view task, std::string_view what);

// The what() of a std::exception, or a fixed text for anything else.
std::string describe_exception(std::exception_ptr e);

namespace detail {
struct JoinState;
}

// The end of one spawned task. Dropping the handle leaves the task running.
class JoinHandle {
 public:
  // A handle whose task has already ended normally.
  JoinHandle();
  // A handle whose task was dropped before it ended (join gives false).
  static JoinHandle dropped();
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Completes when the task has ended: true when it returned; false when it ended with an
  // exception (which was reported) or was dropped unfinished because its runtime shut down.
  // Any number of joins may wait; cancelling one affects nothing else.
  boost::asio::awaitable<bool> join() const;

  bool is_finished() const;

 private:
  friend JoinHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>,
                          std::string, TaskFailureReporter);
  explicit JoinHandle(std::shared_ptr<detail::JoinState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::JoinState> st_;
};

// Starts `task` on `executor`. An exception that escapes the task ends only that task: it is
// handed to `report` with `name`, never to the thread running the executor.
JoinHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                 std::string name = {}, TaskFailureReporter report = report_task_failure_to_stderr);

}  // namespace zimbrel::common
