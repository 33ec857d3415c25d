#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "policy/exclusions.hpp"
#include "policy/ignore_patterns.hpp"

namespace zimbrel::core::policy {

// An immutable value of a connection behind a reader-writer lock. Readers take a reference and
// release the lock before they use it, so a replacement meanwhile does not change a decision
// under way. Thread-safe.
template <typename T>
class SharedHolder {
 public:
  SharedHolder() : value_(std::make_shared<const T>()) {}
  explicit SharedHolder(std::shared_ptr<const T> initial) : value_(std::move(initial)) {
    assert(value_);
  }
  SharedHolder(const SharedHolder&) = delete;
  SharedHolder& operator=(const SharedHolder&) = delete;

  std::shared_ptr<const T> current() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  // `next` must not be null.
  void replace(std::shared_ptr<const T> next) {
    assert(next);
    std::unique_lock lock(mu_);
    value_.swap(next);
    // the old value is released after the lock, in `next`'s destructor
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_; never null
};

// The current EvictionSettings.
using PolicyHolder = SharedHolder<EvictionSettings>;
// The current IgnorePatterns.
using IgnoreHolder = SharedHolder<IgnorePatterns>;

}  // namespace zimbrel::core::policy
