#include "runtime/semaphore.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace asio = boost::asio;

struct SemaphorePermit::Shared {
  explicit Shared(std::size_t n) : free(n) {}

  mutable std::mutex mu;
  std::size_t free;  // guarded by mu; 0 while anyone is parked
  detail::WaitList waiters{mu};

  // A returned permit goes straight to the longest waiter, so nobody can overtake it.
  void give_back() {
    std::lock_guard lock(mu);
    if (!waiters.wake_one_locked()) ++free;
  }

  static asio::awaitable<SemaphorePermit> acquire(std::shared_ptr<Shared> sem);
};

asio::awaitable<SemaphorePermit> SemaphorePermit::Shared::acquire(std::shared_ptr<Shared> sem) {
  std::shared_ptr<detail::WaitList> list(sem, &sem->waiters);
  auto* s = sem.get();
  for (;;) {
    auto park =
        detail::park_unless(list, [s] { return s->free > 0 && s->waiters.size_locked() == 0; });
    auto how = co_await std::move(park);
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
      if (how == detail::Resumed::Woken) sem->give_back();
      detail::throw_cancelled();
    }
    if (how == detail::Resumed::Woken) co_return SemaphorePermit(sem);
    std::lock_guard lock(s->mu);
    if (s->free > 0) {
      --s->free;
      co_return SemaphorePermit(sem);
    }
  }
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept = default;

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::move(other.sem_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (auto sem = std::move(sem_)) sem->give_back();
}

Semaphore::Semaphore(std::size_t permits)
    : sem_(std::make_shared<SemaphorePermit::Shared>(permits)) {}

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  return SemaphorePermit::Shared::acquire(sem_);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(sem_->mu);
  if (sem_->free == 0 || sem_->waiters.size_locked() > 0) return std::nullopt;
  --sem_->free;
  return SemaphorePermit(sem_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(sem_->mu);
  return sem_->free;
}

}  // namespace zimbrel::common
