#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "chunking/unique_fd.hpp"
#include "environment.hpp"
#include "text_file.hpp"

extern char** environ;

namespace zimbrel::client {
namespace {

using common::UniqueFd;

std::unexpected<RunFailure> failure(RunFailure::Kind kind, int err) {
  return std::unexpected(RunFailure{kind, err});
}

// Moves a descriptor above the three standard ones, so that setting up the child's 0, 1 and 2
// never overwrites another of its pipes (this process may have been started with one closed).
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec, so a child started meanwhile by another thread never holds them.
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p{UniqueFd(above_standard(fds[0])), UniqueFd(above_standard(fds[1]))};
  if (!p.read || !p.write) return std::unexpected(errno);
  return p;
}

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The child's environment: ours without the client's secrets, with the command's variables
// replacing ours.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(kSecretVariables.begin(), kSecretVariables.end(),
                                [&](std::string_view name) { return names_variable(entry, name); });
    for (const auto& [name, value] : command.env) {
      if (names_variable(entry, name)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

std::string_view variable(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (names_variable(entry, name)) {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

// The program's path: as given when it holds a '/', else the first executable regular file of
// that name in the child's PATH (the C library's default path when PATH is unset or empty).
std::expected<std::string, int> find_program(const std::string& program,
                                             const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = variable(env, "PATH");
  if (path.empty()) path = "/bin:/usr/bin";
  int err = ENOENT;
  for (;;) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(err);
}

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setflags(&attr_, flags_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void own_process_group() {
    posix_spawnattr_setpgroup(&attr_, 0);
    flags_ |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr_, flags_);
  }
  void connect(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void null_output() {
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  void null_input() {
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  std::expected<pid_t, int> spawn(const ChildCommand& command) {
    std::vector<std::string> env_text = child_environment(command);
    auto path = find_program(command.program, env_text);
    if (!path) return std::unexpected(path.error());
    std::vector<std::string> arg_text;
    arg_text.push_back(command.program);
    arg_text.insert(arg_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path->c_str(), &actions_, &attr_, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(rc);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  short flags_ = 0;
};

// What one reader thread collects. Shared with the thread, so a reader abandoned after a
// time-out still owns what it writes into.
struct PipeText {
  std::string bytes;
  int error = 0;  // errno of a failed read
};

void read_pipe_to_string(int fd, PipeText& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      into.error = errno;
      return;
    }
    into.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

class PipeReader {
 public:
  // Takes the read end; the thread closes it when the pipe has ended.
  static std::expected<PipeReader, int> start(UniqueFd fd) {
    PipeReader r;
    r.text_ = std::make_shared<PipeText>();
    std::promise<void> ended;
    r.ended_ = ended.get_future();
    try {
      r.thread_ =
          std::thread([fd = std::move(fd), text = r.text_, ended = std::move(ended)]() mutable {
            read_pipe_to_string(fd.get(), *text);
            fd.reset();
            ended.set_value();
          });
    } catch (const std::system_error& e) {
      return std::unexpected(e.code().value());
    }
    return r;
  }

  // Whether the pipe ended by `deadline` (a grandchild may hold it open for longer).
  bool ended_by(std::chrono::steady_clock::time_point deadline) {
    return ended_.wait_until(deadline) == std::future_status::ready;
  }
  // After ended_by: the text, or the errno of a failed read.
  std::expected<std::string, int> take() {
    thread_.join();
    if (text_->error != 0) return std::unexpected(text_->error);
    return std::move(text_->bytes);
  }
  // Leaves the thread to finish on its own; it owns its buffer and descriptor.
  void abandon() { thread_.detach(); }

 private:
  std::thread thread_;
  std::shared_ptr<PipeText> text_;
  std::future<void> ended_;
};

void kill_and_reap(pid_t pid, bool whole_group) {
  if (whole_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void sleep_through_signals(std::chrono::nanoseconds span) {
  timespec left{static_cast<time_t>(span.count() / 1'000'000'000),
                static_cast<long>(span.count() % 1'000'000'000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

constexpr std::chrono::milliseconds kPollInterval{20};

}  // namespace

std::string RunFailure::system_text() const { return client::system_text(os_error); }

bool CapturedRun::succeeded() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<CapturedRun, RunFailure> run_captured(const ChildCommand& command,
                                                    std::optional<std::string_view> input,
                                                    std::chrono::nanoseconds limit) {
  using Kind = RunFailure::Kind;
  ignore_sigpipe();
  // A year stands for "no limit" without overflowing the deadline below.
  limit = std::min(limit, std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
  auto out = make_pipe();
  if (!out) return failure(Kind::CannotStart, out.error());
  auto err = make_pipe();
  if (!err) return failure(Kind::CannotStart, err.error());
  std::optional<Pipe> in;
  if (input) {
    auto made = make_pipe();
    if (!made) return failure(Kind::CannotStart, made.error());
    in = std::move(*made);
  }

  SpawnSetup setup;
  setup.own_process_group();
  if (in) {
    setup.connect(in->read.get(), STDIN_FILENO);
  } else {
    setup.null_input();
  }
  setup.connect(out->write.get(), STDOUT_FILENO);
  setup.connect(err->write.get(), STDERR_FILENO);
  auto pid = setup.spawn(command);
  // Our copies of the child's ends go now, so the readers see the end when the child ends.
  out->write.reset();
  err->write.reset();
  if (in) in->read.reset();
  if (!pid) return failure(Kind::CannotStart, pid.error());

  // The readers start before the input is written: a child that answers before it has read
  // everything can never block on a full pipe while we block on its input.
  auto out_reader = PipeReader::start(std::move(out->read));
  if (!out_reader) {
    kill_and_reap(*pid, true);
    return failure(Kind::CannotStart, out_reader.error());
  }
  auto err_reader = PipeReader::start(std::move(err->read));
  if (!err_reader) {
    kill_and_reap(*pid, true);
    out_reader->abandon();
    return failure(Kind::CannotStart, err_reader.error());
  }

  if (in) {
    int write_error = write_all(in->write.get(), *input);
    in->write.reset();
    if (write_error != 0) {
      kill_and_reap(*pid, true);
      out_reader->abandon();
      err_reader->abandon();
      return failure(Kind::WriteFailed, write_error);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) break;
    if (done < 0 && errno != EINTR) {
      // Reaped elsewhere: there is no status to report.
      int lost = errno;
      kill_and_reap(*pid, true);
      out_reader->abandon();
      err_reader->abandon();
      return failure(Kind::WaitFailed, lost);
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      kill_and_reap(*pid, true);
      out_reader->abandon();
      err_reader->abandon();
      return failure(Kind::TimedOut, 0);
    }
    sleep_through_signals(kPollInterval);
  }

  // A grandchild that kept the pipes open gets what is left of the limit, then counts as the
  // child not answering.
  const auto deadline = start + limit;
  if (!out_reader->ended_by(deadline) || !err_reader->ended_by(deadline)) {
    out_reader->abandon();
    err_reader->abandon();
    return failure(Kind::TimedOut, 0);
  }
  CapturedRun run;
  run.out = out_reader->take();
  run.err = err_reader->take();
  run.wait_status = status;
  return run;
}

std::expected<int, RunFailure> run_inherited(const ChildCommand& command) {
  SpawnSetup setup;
  auto pid = setup.spawn(command);
  if (!pid) return failure(RunFailure::Kind::CannotStart, pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return failure(RunFailure::Kind::WaitFailed, errno);
  }
  return status;
}

std::expected<void, RunFailure> start_detached(const ChildCommand& command) {
  SpawnSetup setup;
  setup.null_output();
  auto pid = setup.spawn(command);
  if (!pid) return failure(RunFailure::Kind::CannotStart, pid.error());
  try {
    std::thread([child = *pid] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child stays a zombie until we exit; it has started all the same.
  }
  return {};
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace zimbrel::client
