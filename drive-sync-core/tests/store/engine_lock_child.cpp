#include "engine_lock_child.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "store/engine_lock.hpp"

extern char** environ;

namespace zimbrel::core::store::testing {
namespace {

constexpr const char* kChildVariable = "ZIMBREL_TEST_ENGINE_LOCK_CHILD";

// The child side. It runs before main() in a freshly executed copy of the test binary, so it
// shares no SQLite state with the parent (a forked copy would inherit the parent's lock
// bookkeeping and answer from that instead of from the file lock).
int run_child_if_asked() {
  const char* folder = std::getenv(kChildVariable);
  if (folder == nullptr) return 0;
  {
    auto lock = take_engine_lock(folder);
    std::string line = !lock ? "error: " + lock.error().text() : *lock ? "held" : "none";
    line += '\n';
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(3);
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  }
  std::_Exit(0);
}

[[maybe_unused]] const int kChildRan = run_child_if_asked();

}  // namespace

LockChild::LockChild(const std::filesystem::path& connection_folder) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::string variable = kChildVariable;
  variable += '=';
  variable += connection_folder.native();
  env_text.push_back(std::move(variable));
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), nullptr};

  int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    pid_ = -1;
  }
}

LockChild::~LockChild() {
  release();
  if (from_child_ >= 0) close(from_child_);
}

std::string LockChild::answer() {
  std::string line;
  char c;
  while (from_child_ >= 0 && read(from_child_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void LockChild::release() {
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    pid_ = -1;
  }
}

}  // namespace zimbrel::core::store::testing
