// A counting semaphore for coroutines that serves waiters first come, first served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace zimbrel::common {

class Semaphore;

// One permit of a Semaphore; returned to it on destruction or release(). Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Gives the permit back now; later calls do nothing.
  void release();

 private:
  friend class Semaphore;
  struct Shared;
  explicit SemaphorePermit(std::shared_ptr<Shared> sem) : sem_(std::move(sem)) {}
  std::shared_ptr<Shared> sem_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit. Waiters get permits in the order they began to wait, and a try_acquire
  // never overtakes a waiter. Cancellable: a waiter cancelled before it resumed hands its permit
  // to the next waiter, so a cancelled acquire never keeps or loses a permit.
  boost::asio::awaitable<SemaphorePermit> acquire();

  // A permit when one is free and nobody waits; never waits.
  std::optional<SemaphorePermit> try_acquire();

  // Permits free right now.
  std::size_t available() const;

 private:
  std::shared_ptr<SemaphorePermit::Shared> sem_;
};

}  // namespace zimbrel::common
