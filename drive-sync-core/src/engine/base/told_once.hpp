// What the engine tells the user once while it holds: an entry it leaves aside or renames, or a
// folder it may not read, with its path and why. Every scan meets such an entry again; the user
// hears of it the first time, and again only once it was forgotten (a folder read again). The
// status shows the latest line told as its error until the run loop takes it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace zimbrel::core::engine {

class ToldOnce {
 public:
  // Keys kept at most; past that nothing more is told, rather than the same lines at each scan.
  static constexpr std::size_t kMaxKept = 65536;

  // True the first time `key` is offered, and never again until it is forgotten.
  bool first_time(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (told_.size() >= kMaxKept) return false;
    return told_.emplace(key).second;
  }
  // `key` is told anew the next time it is offered.
  void forget(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = told_.find(key); it != told_.end()) told_.erase(it);
  }
  // Whether nothing is kept: nothing to forget.
  bool empty() const {
    std::lock_guard lock(mutex_);
    return told_.empty();
  }
  // Keeps `line`, just told, as the latest.
  void told(std::string line) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(line);
  }
  // The latest line told since the last call, if any.
  std::optional<std::string> take_latest() {
    std::lock_guard lock(mutex_);
    return std::exchange(latest_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> told_;  // guarded by mutex_
  std::optional<std::string> latest_;        // guarded by mutex_
};

}  // namespace zimbrel::core::engine
