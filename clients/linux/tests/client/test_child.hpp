#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace zimbrel::client::testing {

// The path of this test binary and of the built executable.
std::string self_exe();
std::string client_exe();

// This process's environment as NAME=VALUE entries, without the names in `drop`, plus `add`.
std::vector<std::string> environment_with(const std::vector<std::string>& add,
                                          const std::vector<std::string>& drop = {});

// A child process with pipes to its standard streams (or a terminal in their place). Every
// wait is bounded, so a child that misbehaves fails the test instead of hanging it.
class TestChild {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // the whole environment
    // When set, the child's standard input and error are this terminal (a pty's slave path)
    // and only its standard output is a pipe.
    std::optional<std::string> terminal;
    std::optional<std::string> cwd;  // the working folder, when not ours
  };

  explicit TestChild(const Options& options);
  // This test binary in a helper mode.
  static Options helper(const std::string& mode, const std::vector<std::string>& args,
                        std::vector<std::string> env = environment_with({}));
  ~TestChild();
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;

  // One line of standard output without its line feed; what came before the end when it ends
  // first. Fails the test after `bound`.
  std::string read_line(std::chrono::seconds bound = std::chrono::seconds(60));
  void write(std::string_view bytes);
  void close_input();
  // Closes our end of its standard output: its next write fails (EPIPE, or SIGPIPE).
  void close_output();
  void signal(int number);
  // Closes the input, reads the rest of both outputs and reaps the child; its wait status.
  int finish(std::chrono::seconds bound = std::chrono::seconds(60));
  const std::string& rest_of_output() const { return out_; }
  const std::string& error_output() const { return err_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_;  // read but not yet returned by read_line
  std::string out_;
  std::string err_;
};

// Child processes start the whole client: a longer failure bound and a slower poll than the
// in-process waits.
inline constexpr std::chrono::seconds kChildBound{60};
inline constexpr std::chrono::milliseconds kChildPoll{10};

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = kChildBound) {
  return zimbrel::testing::eventually(done, bound, kChildPoll);
}

}  // namespace zimbrel::client::testing
