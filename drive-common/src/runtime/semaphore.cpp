#include "runtime/semaphore.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <stdexcept>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace asio = boost::asio;

struct SemaphorePermit::Shared {
  explicit Shared(std::size_t n) : size(n), free(n) {}

  const std::size_t size;
  mutable std::mutex mu;
  std::size_t free;  // guarded by mu; less than the first waiter's need while anyone is parked
  // Each parked waiter's tag is the number of permits it waits for.
  detail::WaitList waiters{mu};

  // Hands free permits to the waiters in order while the first one's need fits, so nobody can
  // overtake a waiter.
  void dispatch_locked() {
    while (auto need = waiters.front_tag_locked()) {
      if (free < static_cast<std::size_t>(*need)) return;
      free -= static_cast<std::size_t>(*need);
      waiters.wake_one_locked();
    }
  }

  void give_back(std::size_t n) {
    std::lock_guard lock(mu);
    free += n;
    dispatch_locked();
  }

  static asio::awaitable<SemaphorePermit> acquire(std::shared_ptr<Shared> sem, std::size_t n);
};

asio::awaitable<SemaphorePermit> SemaphorePermit::Shared::acquire(std::shared_ptr<Shared> sem,
                                                                  std::size_t n) {
  std::shared_ptr<detail::WaitList> list(sem, &sem->waiters);
  auto* s = sem.get();
  for (;;) {
    auto park = detail::park_unless(
        list, [s, n] { return s->free >= n && s->waiters.size_locked() == 0; },
        static_cast<std::int64_t>(n));
    detail::Resumed how = detail::Resumed::Ready;
    try {
      how = co_await std::move(park);
    } catch (...) {
      // Cancelled while parked: a smaller waiter behind us may fit now.
      sem->give_back(0);
      throw;
    }
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
      if (how == detail::Resumed::Woken) sem->give_back(n);
      detail::throw_cancelled();
    }
    if (how == detail::Resumed::Woken) co_return SemaphorePermit(sem, n);
    std::lock_guard lock(s->mu);
    if (s->free >= n && s->waiters.size_locked() == 0) {
      s->free -= n;
      co_return SemaphorePermit(sem, n);
    }
  }
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : sem_(std::move(other.sem_)), count_(other.count_) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::move(other.sem_);
    count_ = other.count_;
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (auto sem = std::move(sem_)) sem->give_back(count_);
}

Semaphore::Semaphore(std::size_t permits)
    : sem_(std::make_shared<SemaphorePermit::Shared>(permits)) {}

asio::awaitable<SemaphorePermit> Semaphore::acquire() { return acquire(1); }

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) {
  // Checked before the coroutine starts: a need that can never be met would wait for ever.
  if (n == 0 || n > sem_->size) throw std::invalid_argument("semaphore acquire out of range");
  return SemaphorePermit::Shared::acquire(sem_, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(sem_->mu);
  if (sem_->free < n || sem_->waiters.size_locked() > 0) return std::nullopt;
  sem_->free -= n;
  return SemaphorePermit(sem_, n);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(sem_->mu);
  return sem_->free;
}

}  // namespace zimbrel::common
