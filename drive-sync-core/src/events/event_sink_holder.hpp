#pragma once

#include <cassert>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "events/event_sink.hpp"

namespace zimbrel::core::events {

// The one current EventSink of the process behind a reader-writer lock, shared by the CoreApi
// and every running engine. A caller takes the sink with current() and calls it after the lock
// is released, so a sink may take its time and a sink replaced meanwhile finishes its call.
// Thread-safe.
class EventSinkHolder {
 public:
  EventSinkHolder() : sink_(std::make_shared<NullEventSink>()) {}
  // `first` must not be null.
  explicit EventSinkHolder(std::shared_ptr<EventSink> first) : sink_(std::move(first)) {
    assert(sink_);
  }
  EventSinkHolder(const EventSinkHolder&) = delete;
  EventSinkHolder& operator=(const EventSinkHolder&) = delete;

  std::shared_ptr<EventSink> current() const {
    std::shared_lock lock(mu_);
    return sink_;
  }
  // `next` must not be null. The previous sink is released outside the lock.
  void replace(std::shared_ptr<EventSink> next) {
    assert(next);
    std::unique_lock lock(mu_);
    sink_.swap(next);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<EventSink> sink_;  // guarded by mu_; never null
};

}  // namespace zimbrel::core::events
