#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "policy/exclusions.hpp"

namespace zimbrel::core::policy {

// The current EvictionSettings of a connection behind a reader-writer lock. Readers take a
// reference and release the lock before they use it, so a replacement meanwhile does not change
// a decision under way. Thread-safe.
class PolicyHolder {
 public:
  PolicyHolder() : settings_(std::make_shared<const EvictionSettings>()) {}
  explicit PolicyHolder(std::shared_ptr<const EvictionSettings> initial)
      : settings_(std::move(initial)) {}
  PolicyHolder(const PolicyHolder&) = delete;
  PolicyHolder& operator=(const PolicyHolder&) = delete;

  std::shared_ptr<const EvictionSettings> current() const {
    std::shared_lock lock(mu_);
    return settings_;
  }
  // `next` must not be null.
  void replace(std::shared_ptr<const EvictionSettings> next) {
    assert(next);
    std::unique_lock lock(mu_);
    settings_.swap(next);
    // the old settings are released after the lock, in `next`'s destructor
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const EvictionSettings> settings_;  // guarded by mu_; never null
};

}  // namespace zimbrel::core::policy
