// A counting semaphore for coroutines that serves waiters first come, first served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

namespace zimbrel::common {

class Semaphore;

// Permits of a Semaphore taken together; all returned to it on destruction or release().
// Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Gives the permits back now; later calls do nothing.
  void release();

  // Permits held; 0 once released.
  std::size_t count() const { return sem_ ? count_ : 0; }

 private:
  friend class Semaphore;
  struct Shared;
  SemaphorePermit(std::shared_ptr<Shared> sem, std::size_t count)
      : sem_(std::move(sem)), count_(count) {}
  std::shared_ptr<Shared> sem_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for one permit: acquire(1).
  boost::asio::awaitable<SemaphorePermit> acquire();

  // Waits for `n` permits, 1 <= n <= the semaphore's size (std::invalid_argument otherwise),
  // taken all at once: a waiter never holds some while it waits for the rest, so two large
  // waiters cannot starve each other. Waiters are served in the order they began to wait; a
  // waiter for more permits than are free holds up those behind it, and a try_acquire never
  // overtakes a waiter. Cancellable: a waiter cancelled before it resumed hands its permits on,
  // and one cancelled while it waits lets those behind it go ahead, so a cancelled acquire
  // never keeps or loses a permit.
  boost::asio::awaitable<SemaphorePermit> acquire(std::size_t n);

  // `n` permits when that many are free and nobody waits; never waits.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);

  // Permits free right now.
  std::size_t available() const;

 private:
  std::shared_ptr<SemaphorePermit::Shared> sem_;
};

}  // namespace zimbrel::common
