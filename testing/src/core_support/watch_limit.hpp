// A watcher seam that refuses inotify watches as the kernel does at its per-user limit.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "local/add_watch.hpp"

namespace zimbrel::testing {

// Once `allowed` watches were added, each further one fails with `refusal` until lift(). Counts
// the tries of each path. Its seam shares the state, so a watcher may outlive this.
class WatchLimit {
 public:
  explicit WatchLimit(int allowed, int refusal = ENOSPC) : state_(std::make_shared<State>()) {
    state_->allowed = allowed;
    state_->refusal = refusal;
  }

  core::local::AddWatch seam() const {
    return [state = state_](int fd, const char* path, std::uint32_t mask) {
      {
        std::lock_guard lock(state->mu);
        ++state->tries[path];
      }
      if (state->added.load() >= state->allowed.load()) return -state->refusal;
      const int wd = ::inotify_add_watch(fd, path, mask);
      if (wd < 0) return -errno;
      ++state->added;
      return wd;
    };
  }
  void lift() const { state_->allowed = INT_MAX; }
  int tries(const std::filesystem::path& path) const {
    std::lock_guard lock(state_->mu);
    const auto it = state_->tries.find(path);
    return it == state_->tries.end() ? 0 : it->second;
  }

 private:
  struct State {
    std::atomic<int> added{0};
    std::atomic<int> allowed{INT_MAX};
    int refusal = ENOSPC;
    std::mutex mu;
    std::map<std::filesystem::path, int> tries;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

}  // namespace zimbrel::testing
