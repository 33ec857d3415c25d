#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zimbrel::core::store::testing {

// Another process, started from this very test binary, that tries take_engine_lock on a
// connection folder and reports "held", "none" or "error: ..." on one line. It keeps what it
// got until it is released (its standard input closed) or destroyed.
class LockChild {
 public:
  explicit LockChild(const std::filesystem::path& connection_folder);
  ~LockChild();
  LockChild(const LockChild&) = delete;
  LockChild& operator=(const LockChild&) = delete;

  // The child's answer; waits for it.
  std::string answer();
  // Lets the child end and waits for it; its lock, if any, is gone afterwards.
  void release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace zimbrel::core::store::testing
