#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimbrel::client {

// A program to run as a child: never through a shell, every argument one word. The child gets
// the default action for every signal and an empty signal mask, whatever this process set.
struct ChildCommand {
  std::string program;            // a name without '/' is looked up in the child's PATH
  std::vector<std::string> args;  // after the program's own name
  // Set for the child only, replacing an inherited value of the same name.
  std::vector<std::pair<std::string, std::string>> env;
};

// Why a run failed, with the errno behind it (none for a time-out).
struct RunFailure {
  enum class Kind {
    CannotStart,  // no program, no pipe, no thread
    WriteFailed,  // the input could not be written; the child was killed
    WaitFailed,   // the child could not be waited for
    TimedOut,     // the child was killed, or its output did not end, within the limit
  } kind;
  int os_error = 0;

  // The system's text for os_error.
  std::string system_text() const;
};

// A finished run whose standard output and error were captured.
struct CapturedRun {
  std::expected<std::string, int> out;  // the errno when reading the pipe failed
  std::expected<std::string, int> err;
  int wait_status = 0;

  // Exited with status 0 (a child ended by a signal did not succeed).
  bool succeeded() const;
};

// Runs the child with `input` on its standard input (the null device when none) and its
// standard output and error read by two threads, each owning its buffer. The child runs in a
// process group of its own; once more than `limit` has passed, the group is killed (SIGKILL),
// the child reaped and TimedOut returned, and the readers are left to end when the pipes close.
// The limit counts from when the input has been written; the child's status is polled every
// 20 ms.
std::expected<CapturedRun, RunFailure> run_captured(const ChildCommand& command,
                                                    std::optional<std::string_view> input,
                                                    std::chrono::nanoseconds limit);

// Runs the child with this process's standard input, output and error and waits for it without
// a limit. Returns its wait status.
std::expected<int, RunFailure> run_inherited(const ChildCommand& command);

// Starts the child with this process's standard input and its standard output and error on the
// null device, and does not wait for it: a thread of its own reaps it whenever it ends. A
// failure to start is returned; nothing of the child's own result ever is.
std::expected<void, RunFailure> start_detached(const ChildCommand& command);

// Ignores SIGPIPE in this process, once: a write to a child that is gone must fail with EPIPE,
// not end the daemon. Children still get the default action.
void ignore_sigpipe();

}  // namespace zimbrel::client
