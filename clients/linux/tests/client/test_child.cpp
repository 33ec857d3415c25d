/*
 * Starts a program with posix_spawn, talks to it over pipes and collects its output and wait
 * status for the tests. The constructor leaves the parent's pipe ends in the members; read_line
 * takes lines from standard output through a buffer, and finish closes the input, drains both
 * outputs and reaps the child. The text from rest_of_output and error_output is complete only
 * after finish.
 */
#include "test_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace zimbrel::client::testing {
namespace {

int remaining_ms(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // A passed deadline must give 0, since a negative timeout makes poll wait without limit. Parts
  // of a millisecond are cut off: 2.5 ms left gives 2.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is there; false at the end of the stream or after the deadline.
bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point until,
               bool& timed_out) {
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, remaining_ms(until));
  if (ready == 0) {
    timed_out = true;
    return false;
  }
  // An interrupted call returns true with nothing added, so the caller tries again under the same
  // deadline; other errors look like the end of the stream.
  if (ready < 0) return errno == EINTR;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR;
  if (n == 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").native(); }

std::string client_exe() { return ZIMBREL_CLIENT_EXE; }

std::vector<std::string> environment_with(const std::vector<std::string>& add,
                                          const std::vector<std::string>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool dropped = false;
    auto named = [&](std::string_view name) {
      // The '=' must follow the name at once, so "HOME" matches HOME=/x but not HOMEPATH=/x. The
      // size check comes first to keep the index in range.
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    };
    for (const auto& name : drop) dropped = dropped || named(name);
    for (const auto& a : add) dropped = dropped || named(a.substr(0, a.find('=')));
    if (!dropped) env.emplace_back(entry);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

TestChild::Options TestChild::helper(const std::string& mode, const std::vector<std::string>& args,
                                     std::vector<std::string> env) {
  Options options;
  options.argv = {self_exe(), "--helper", mode};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  return options;
}

TestChild::TestChild(const Options& options) {
  int in[2];
  int out[2];
  int err[2];
  // Close-on-exec keeps the original descriptors out of the child; a child holding the write end
  // of its own input would never see that input end. The copies dup2 makes below do not carry the
  // flag, so the standard streams stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.terminal) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.terminal->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.terminal->c_str(), O_RDWR, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask survive exec. Without this reset, a test run started with
  // SIGHUP ignored would pass that on to the child and change what the signal tests see. The flags
  // below are needed for either setting to take effect.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> arg_text = options.argv;
  std::vector<char*> argv;
  // These pointers lead into arg_text, which must stay unchanged until the spawn; the same holds
  // for env_text.
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Our copies of the child's ends are closed by now. Holding out[1] or err[1] open would keep the
  // reads from ever reaching the end of the stream.
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << options.argv[0] << ": " << rc;
    pid_ = -1;
  }
}

TestChild::~TestChild() {
  // Still set only when finish did not run, as when an ASSERT left the test early; the wait keeps
  // a killed child from staying a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

std::string TestChild::read_line(std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  bool timed_out = false;
  while (pending_.find('\n') == std::string::npos) {
    if (!read_some(out_fd_, pending_, until, timed_out)) break;
  }
  EXPECT_FALSE(timed_out) << "no line within the bound; so far: " << pending_;
  auto newline = pending_.find('\n');
  // With "ready\nSIG" buffered this returns "ready" and leaves "SIG" for the next call. Without a
  // line feed both npos cases take everything, so the buffer ends up empty.
  std::string line = pending_.substr(0, newline);
  pending_.erase(0, newline == std::string::npos ? std::string::npos : newline + 1);
  return line;
}

void TestChild::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return;  // the child ended without reading all of it
    ASSERT_GT(n, 0) << "write to the child failed";
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TestChild::close_input() { close_fd(in_); }

void TestChild::close_output() { close_fd(out_fd_); }

void TestChild::signal(int number) { ASSERT_EQ(::kill(pid_, number), 0); }

int TestChild::finish(std::chrono::seconds bound) {
  close_input();
  const auto until = std::chrono::steady_clock::now() + bound;
  bool timed_out = false;
  // Output that read_line had buffered but not returned comes first, ahead of what is read below;
  // lines already returned are not in out_.
  out_ = std::move(pending_);
  pending_.clear();
  // Both at once: a child that fills one pipe while we wait on the other would never end.
  while ((out_fd_ >= 0 || err_fd_ >= 0) && !timed_out) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int ready = ::poll(p, 2, remaining_ms(until));
    if (ready == 0) timed_out = true;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor and sets its revents to 0, so a closed stream is passed
      // over here. A hang-up without data does go on to the read, which returns 0 and closes our
      // end.
      if (p[i].revents == 0) continue;
      int& fd = i == 0 ? out_fd_ : err_fd_;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    }
  }
  EXPECT_FALSE(timed_out) << "the child did not end within the bound";
  int status = -1;
  if (pid_ > 0) {
    if (timed_out) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    // The process id may be reused once the child is reaped, so it is forgotten here and the
    // destructor does not kill a stranger.
    pid_ = -1;
  }
  return status;
}

}  // namespace zimbrel::client::testing
