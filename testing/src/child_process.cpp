/*
 * Runs helper processes for tests, often the test binary itself started again through
 * /proc/self/exe, and talks to them over pipes. The parent names a mode in the environment or one
 * disabled test in the gtest filter, then writes to the child's stdin and reads its stdout by
 * lines. The child matches its mode, runs the body with the words after a marker argument and
 * exits with the body's result. On the parent side, pid_ turns to -1 once the child is reaped, and
 * from then on the calls that end or await it answer from the raw status kept in status_.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace zimbrel::testing {
namespace {

constexpr const char* kModeVariable = "ZIMBREL_TEST_CHILD_MODE";
// Must stay kModeVariable plus "=", since start() filters the inherited environment by this prefix
// while the child looks up the bare name.
constexpr std::string_view kModePrefix = "ZIMBREL_TEST_CHILD_MODE=";
// Keeps gtest from running anything should the mode be unknown to the binary.
constexpr const char* kNoTests = "--gtest_filter=-*";

using Clock = std::chrono::steady_clock;

// Stands before a child's own arguments, after those the test framework reads.
constexpr std::string_view kArgsMark = "--zimbrel-child-args";

// The -1 makes a second close harmless; the old number may by then belong to another open file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Held at 0 because poll takes a negative timeout as waiting without end.
int millis_left(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Takes the words after the first mark, empty ones included: "exe\0--zimbrel-child-args\0a\0\0"
// gives {"a", ""}. Without a mark the result is empty.
std::vector<std::string> child_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  bool marked = false;
  std::size_t at = 0;
  // Every word ends with a NUL.
  while (at < all.size()) {
    const std::size_t end = all.find('\0', at);
    std::string word = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (marked) {
      words.push_back(std::move(word));
    } else {
      marked = word == kArgsMark;
    }
    // Needed before the step below: npos + 1 wraps to 0 and would start the scan again.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

// Returns false in an ordinary run or under another mode, so a caller can try several names in
// turn. On a match it does not return.
bool child_mode(std::string_view name, ChildBody body) {
  const char* mode = std::getenv(kModeVariable);
  if (mode == nullptr || name != mode) return false;
  int code = 1;
  try {
    code = body(child_args());
  } catch (...) {
    code = 2;
  }
  // _Exit flushes no stdio buffers, so lines still held for the parent's pipe would be lost.
  std::fflush(stdout);
  std::_Exit(code);
}

ChildProcess::ChildProcess(std::string_view mode, std::vector<std::string> args) {
  std::vector<std::string> argv{"/proc/self/exe", kNoTests, std::string(kArgsMark)};
  for (auto& a : args) argv.push_back(std::move(a));
  std::string variable(kModePrefix);
  variable.append(mode);
  start("/proc/self/exe", argv, {std::move(variable)});
}

// Sets no mode variable: gtest itself picks the test in the child, whose body can read its
// arguments with child_args().
ChildProcess ChildProcess::disabled_test(std::string_view test, std::vector<std::string> args,
                                         ChildOutput output) {
  ChildProcess child;
  std::vector<std::string> argv{"/proc/self/exe", "--gtest_filter=" + std::string(test),
                                "--gtest_also_run_disabled_tests", std::string(kArgsMark)};
  for (auto& a : args) argv.push_back(std::move(a));
  child.start("/proc/self/exe", argv, {}, output);
  return child;
}

ChildProcess ChildProcess::program(const std::filesystem::path& exe, std::vector<std::string> args,
                                   std::vector<std::string> env) {
  ChildProcess child;
  std::vector<std::string> argv{exe.string()};
  for (auto& a : args) argv.push_back(std::move(a));
  child.start(exe.string(), argv, env);
  return child;
}

ChildProcess ChildProcess::program_logged(const std::filesystem::path& exe,
                                          std::vector<std::string> args,
                                          const std::filesystem::path& log,
                                          std::vector<std::string> env) {
  ChildProcess child;
  std::vector<std::string> argv{exe.string()};
  for (auto& a : args) argv.push_back(std::move(a));
  child.start(exe.string(), argv, env, ChildOutput::ParentStderr, &log);
  return child;
}

// Failures are reported to gtest, not returned. A failed spawn leaves pid_ at -1 and both pipe
// ends closed, so later calls act as if there were no child.
void ChildProcess::start(const std::string& exe, const std::vector<std::string>& argv,
                         const std::vector<std::string>& extra_env, ChildOutput output,
                         const std::filesystem::path* log) {
  int in[2];
  int out[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children; one holding a copy of in[1] would keep
  // this child from seeing the end of its input.
  if (pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (output == ChildOutput::Pipe && pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // dup2 clears close-on-exec on the child's copies; every other descriptor of this process
  // that is close-on-exec stays behind.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (log != nullptr) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, output == ChildOutput::Pipe ? out[1] : STDERR_FILENO,
                                     STDOUT_FILENO);
  }

  std::vector<std::string> env_text;
  // A child that starts children of its own would otherwise hand its mode on to them.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kModePrefix)) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  // Pointers are taken only once env_text is complete, as growing it could move the strings.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text = argv;
  std::vector<char*> args;
  for (auto& a : argv_text) args.push_back(a.data());
  args.push_back(nullptr);

  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  to_child_ = in[1];
  // While the parent held this write end, read_line() would never see the child's output end.
  if (out[1] >= 0) ::close(out[1]);
  from_child_ = out[0];
  if (rc != 0) {
    // posix_spawn gives its error as the return value, not in errno.
    ADD_FAILURE() << "posix_spawn " << exe << ": " << std::strerror(rc);
    pid_ = -1;
    close_fd(to_child_);
    close_fd(from_child_);
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      to_child_(std::exchange(other.to_child_, -1)),
      from_child_(std::exchange(other.from_child_, -1)),
      buffer_(std::move(other.buffer_)) {}

// A child not yet waited for is killed at once and reaped; call wait() first where it should end
// by itself.
ChildProcess::~ChildProcess() {
  close_fd(to_child_);
  if (pid_ > 0) kill();
  close_fd(from_child_);
}

// Gives a line without its newline and keeps the rest: after "a\nb" it returns "a" and holds "b".
// If the output then ends, the next call returns nothing, without a test failure; only running out
// of time or a failed poll reports one.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (from_child_ < 0) return std::nullopt;
    pollfd p{.fd = from_child_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, millis_left(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "child " << pid_ << " printed no line within " << bound.count() << " ms";
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_fd(from_child_);
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Loops because a pipe may take only part of the text, and blocks while the pipe is full.
bool ChildProcess::write(std::string_view text) {
  // A child that is gone must fail the write, not end the test process.
  static const bool ignore_sigpipe = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignore_sigpipe;
  while (!text.empty()) {
    if (to_child_ < 0) return false;
    const ssize_t n = ::write(to_child_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_input() { close_fd(to_child_); }

// The check matters: kill(2) given 0 or -1 would signal a whole group or every process it may.
bool ChildProcess::signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

// Also reaps the child. One that ended before the signal came yields its own exit status, not
// SIGKILL.
std::optional<int> ChildProcess::kill() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = status;
  return status_;
}

// waitpid has no time limit, so this polls every 2 ms. The child is checked before the clock, so a
// bound of zero still collects one that has ended.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return status_;
  const auto until = Clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      status_ = status;
      return status_;
    }
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid_ << ": " << std::strerror(errno);
      // Forgotten so that the destructor cannot signal a number that may now be another process.
      pid_ = -1;
      return std::nullopt;
    }
    if (Clock::now() >= until) {
      ADD_FAILURE() << "child " << pid_ << " did not end within " << bound.count() << " ms";
      kill();
      // This call returns nothing, but kill() has stored the status, which a later wait() returns.
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reports no failure and leaves a running child alone; an empty result leaves pid_ set, so it can
// be asked again.
std::optional<int> ChildProcess::try_wait() {
  if (pid_ <= 0) return status_;
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return std::nullopt;
  pid_ = -1;
  status_ = status;
  return status_;
}

// Takes the raw wait status, not an exit code: on Linux exit code 3 arrives as 768. An empty
// status matches no code.
bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool killed_by(const std::optional<int>& status, int sig) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

}  // namespace zimbrel::testing
