// The eviction leases whose free runs in this process right now. Only that free knows how far it
// got: a tick's lease reconciliation leaves them to it, since an outcome read from the disk (the
// plain folder adapter) would take a file not yet freed for a free that did not happen.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace zimbrel::core::engine {

class FreesUnderWay {
 public:
  // Keeps its operation under way until it goes.
  class Held {
   public:
    Held(FreesUnderWay& owner, std::string operation)
        : owner_(owner), operation_(std::move(operation)) {
      std::lock_guard lock(owner_.mutex_);
      owner_.operations_.insert(operation_);
    }
    ~Held() {
      std::lock_guard lock(owner_.mutex_);
      owner_.operations_.erase(operation_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    FreesUnderWay& owner_;
    std::string operation_;
  };

  // `operation` is under way while the result lives.
  [[nodiscard]] Held hold(std::string operation) { return Held(*this, std::move(operation)); }

  bool contains(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    return operations_.contains(operation);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> operations_;
};

}  // namespace zimbrel::core::engine
