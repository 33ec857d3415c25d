#pragma once

#include <filesystem>
#include <string>

#include "child_process.hpp"

namespace zimbrel::core::store::testing {

// Another process, started from this very test binary, that tries take_engine_lock on a
// connection folder and reports "held", "none" or "error: ..." on one line. It keeps what it
// got until it is released (its standard input closed) or destroyed.
class LockChild {
 public:
  explicit LockChild(const std::filesystem::path& connection_folder);
  // Releases the child when that was not done.
  ~LockChild();

  // The child's answer; waits for it.
  std::string answer();
  // Lets the child end and waits for it; its lock, if any, is gone afterwards.
  void release();

 private:
  zimbrel::testing::ChildProcess child_;
};

}  // namespace zimbrel::core::store::testing
