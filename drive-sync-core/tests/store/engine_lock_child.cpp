#include "engine_lock_child.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/engine_lock.hpp"

namespace zimbrel::core::store::testing {
namespace {

// The child runs in a freshly executed copy of the test binary, so it shares no SQLite state
// with the parent (a forked copy would inherit the parent's lock bookkeeping and answer from
// that instead of from the file lock).
[[maybe_unused]] const bool kLockChild =
    zimbrel::testing::child_mode("engine-lock", [](const std::vector<std::string>& args) {
      if (args.size() != 1) return 2;
      auto lock = take_engine_lock(args[0]);
      std::string line = !lock ? "error: " + lock.error().text() : *lock ? "held" : "none";
      line += '\n';
      if (write(STDOUT_FILENO, line.data(), line.size()) < 0) return 3;
      char buf[64];
      while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      return 0;
    });

}  // namespace

LockChild::LockChild(const std::filesystem::path& connection_folder)
    : child_("engine-lock", {connection_folder.native()}) {}

LockChild::~LockChild() {
  child_.close_input();
  child_.wait();
}

std::string LockChild::answer() { return child_.read_line().value_or(""); }

void LockChild::release() {
  child_.close_input();
  const auto status = child_.wait();
  EXPECT_TRUE(zimbrel::testing::exited_with(status, 0)) << "child status " << status.value_or(-1);
}

}  // namespace zimbrel::core::store::testing
