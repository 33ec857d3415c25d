// What the engine tells the user once while it runs: an entry it leaves aside or renames, with its
// path and why. Every scan meets such an entry again; the user hears of it the first time, and the
// status shows the latest line told as its error until the run loop takes it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace zimbrel::core::engine {

class ToldOnce {
 public:
  // Keys kept at most; past that nothing more is told, rather than the same lines at each scan.
  static constexpr std::size_t kMaxKept = 65536;

  // True the first time `key` is offered, and never again while this record lives.
  bool first_time(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (told_.size() >= kMaxKept) return false;
    return told_.emplace(key).second;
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
  std::mutex mutex_;
  std::unordered_set<std::string> told_;  // guarded by mutex_
  std::optional<std::string> latest_;     // guarded by mutex_
};

}  // namespace zimbrel::core::engine
