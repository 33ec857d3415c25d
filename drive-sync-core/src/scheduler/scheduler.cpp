/*
 * Sets up one connection's scheduler and guards its pair of transfer limits.
 */
#include "scheduler/scheduler.hpp"

#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"

namespace zimbrel::core::scheduler {

// The initializers read the clock parameter, not the member, which is declared last and so set
// after the buckets. It must not be null, and it is copied because several members need it.
Scheduler::Scheduler(std::shared_ptr<TransferSlotPools> slots, ConnectionId key,
                     std::shared_ptr<common::Clock> clock)
    : slots(std::move(slots)),
      upload_permits(std::make_shared<common::Semaphore>(kUploadPermits)),
      download_permits(std::make_shared<common::Semaphore>(kDownloadPermits)),
      key(key),
      upload_bucket(clock, clock->now()),
      download_bucket(clock, clock->now()),
      clock(clock) {}

std::shared_ptr<Scheduler> make_scheduler(std::shared_ptr<TransferSlotPools> slots,
                                          ConnectionId key, std::shared_ptr<common::Clock> clock) {
  return std::make_shared<Scheduler>(std::move(slots), key, std::move(clock));
}

std::pair<TransferLimit, TransferLimit> current_limits(const Scheduler& scheduler) {
  // The pair is copied out under the lock, so a reader never sees one new limit beside one old
  // one.
  std::lock_guard lock(scheduler.limits_mu);
  return scheduler.limits;
}

void store_limits(Scheduler& scheduler, TransferLimit upload, TransferLimit download) {
  std::lock_guard lock(scheduler.limits_mu);
  scheduler.limits = {upload, download};
}

}  // namespace zimbrel::core::scheduler
