/*
 * Gathers what a chunk request must hold, first the connection's permit and then a slot of the
 * shared pool; both directions use the same coroutine.
 */
#include "scheduler/chunk_permits.hpp"

namespace zimbrel::core::scheduler {

namespace asio = boost::asio;

namespace {

asio::awaitable<ChunkPermits> acquire_chunk(std::shared_ptr<common::Semaphore> permits,
                                            std::shared_ptr<TransferSlots> pool, ConnectionId key) {
  auto wait_permit = permits->acquire();
  auto permit = co_await std::move(wait_permit);
  // The permit is already held here, so cancelling the wait for a slot destroys it with the
  // coroutine and gives it back.
  auto wait_slot = acquire_transfer_slot(std::move(pool), key);
  auto slot = co_await std::move(wait_slot);
  co_return ChunkPermits{std::move(permit), std::move(slot)};
}

}  // namespace

asio::awaitable<ChunkPermits> acquire_upload(Scheduler& scheduler) {
  return acquire_chunk(scheduler.upload_permits, scheduler.slots->upload_pool, scheduler.key);
}

asio::awaitable<ChunkPermits> acquire_download(Scheduler& scheduler) {
  return acquire_chunk(scheduler.download_permits, scheduler.slots->download_pool, scheduler.key);
}

}  // namespace zimbrel::core::scheduler
