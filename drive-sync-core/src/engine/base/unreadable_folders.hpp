// The folders the scan found it may not read, each said once: a scan that meets one again says
// nothing, and one that reads it again forgets it, so that a later refusal is said anew.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace zimbrel::core::engine {

class UnreadableFolders {
 public:
  // Whether the folder at `path` was not noted yet; noted from now on.
  bool note(std::string_view path) {
    std::lock_guard lock(mutex_);
    return paths_.emplace(path).second;
  }
  void forget(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
  }
  // Whether any folder is noted.
  bool any() const {
    std::lock_guard lock(mutex_);
    return !paths_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};

}  // namespace zimbrel::core::engine
