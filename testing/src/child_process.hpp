// Other processes for tests: this very test binary started again in a named helper mode or to
// run one disabled test, or another program, with pipes on its standard input and output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::testing {

// How long a test waits for a child before it counts as hung: a failure bound, not a timing.
inline constexpr std::chrono::milliseconds kChildBound{30'000};

using ChildBody = std::function<int(const std::vector<std::string>& args)>;

// Declares a helper mode of the test binary, at namespace scope:
//
//   [[maybe_unused]] const bool kHolder = child_mode("hold-lock", [](const auto& args) {...});
//
// In the test process this only answers false. In a child started as ChildProcess(name, args)
// the body runs at once, during static initialisation and before main() and any thread, with
// the child's arguments; its answer is the exit status. So the body may use nothing that
// another file initialises statically (gtest included), and what it prints on standard output
// reaches the parent's read_line.
bool child_mode(std::string_view name, ChildBody body);

// In a child started as ChildProcess(mode, args) or ChildProcess::disabled_test(test, args):
// `args`. Empty in any other process.
std::vector<std::string> child_args();

// Where a child's standard output goes: a pipe the parent reads with read_line, or the parent's
// standard error, for a child whose report should stand beside the parent's.
enum class ChildOutput { Pipe, ParentStderr };

// One child process. The child is started with posix_spawn (a threaded test binary is never
// forked) and with nothing open of the parent's but its two pipes and standard error.
class ChildProcess {
 public:
  // This test binary in helper mode `mode` (see child_mode). A mode the binary does not define
  // runs no test and prints nothing.
  ChildProcess(std::string_view mode, std::vector<std::string> args = {});
  // This test binary running only the disabled test `test` ("Suite.DISABLED_Name"): a child
  // that needs what a child_mode may not use (gtest's assertions, other files' statics). It
  // reads `args` with child_args(). CTest lists such a test as Disabled: only its parent runs it.
  static ChildProcess disabled_test(std::string_view test, std::vector<std::string> args = {},
                                    ChildOutput output = ChildOutput::Pipe);
  // Another program, with `args` after its name and `env` ("NAME=value") added to this
  // process's environment.
  static ChildProcess program(const std::filesystem::path& exe, std::vector<std::string> args,
                              std::vector<std::string> env = {});
  // Another program whose standard output and error are both appended to the file `log`: a
  // long-lived child whose output nobody reads line by line, and which must never block on a
  // full pipe.
  static ChildProcess program_logged(const std::filesystem::path& exe,
                                     std::vector<std::string> args,
                                     const std::filesystem::path& log,
                                     std::vector<std::string> env = {});

  // Kills the child with SIGKILL when it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the child could not be started (the test has then failed).
  bool started() const { return pid_ > 0 || status_.has_value(); }
  pid_t pid() const { return pid_; }

  // The next line the child printed, without its newline. None when its output ended first or
  // `bound` passed first (which fails the test), or at once when it does not go to a pipe.
  std::optional<std::string> read_line(std::chrono::milliseconds bound = kChildBound);
  // Writes to the child's standard input; false when it cannot (the child is gone).
  bool write(std::string_view text);
  // Closes the child's standard input: it reads the end of its input.
  void close_input();

  // Sends `sig`; false when the child has been reaped already.
  bool signal(int sig);
  // SIGKILL and reap; gives the wait status.
  std::optional<int> kill();
  // Waits for the child to end, at most `bound`, and reaps it: its wait status (see waitpid).
  // After the bound the test fails and the child is killed.
  std::optional<int> wait(std::chrono::milliseconds bound = kChildBound);
  // Reaps the child when it has ended: its wait status; none while it runs.
  std::optional<int> try_wait();

 private:
  ChildProcess() = default;
  void start(const std::string& exe, const std::vector<std::string>& argv,
             const std::vector<std::string>& extra_env, ChildOutput output = ChildOutput::Pipe,
             const std::filesystem::path* log = nullptr);

  pid_t pid_ = -1;  // -1 once reaped
  std::optional<int> status_;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;  // output read but not yet returned
};

// True when `status` (from wait) is a normal exit with code `code`.
bool exited_with(const std::optional<int>& status, int code);
// True when `status` says the child was ended by `sig`.
bool killed_by(const std::optional<int>& status, int sig);

}  // namespace zimbrel::testing
