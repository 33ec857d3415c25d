// What a chunk request holds while it runs: its connection's permit and a pool slot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/semaphore.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/transfer_slots.hpp"

namespace zimbrel::core::scheduler {

// Destroying it gives both back.
struct ChunkPermits {
  common::SemaphorePermit permit;  // of upload_permits or download_permits
  TransferPermit slot;             // of the matching pool
};

// Waits for a permit of the connection's semaphore, then for a slot of the pool, so a
// connection never holds or queues for more slots than its permits (4 uploads, 8 downloads).
// Never fails; cancellable at any time without keeping either. `scheduler` must outlive the
// wait.
boost::asio::awaitable<ChunkPermits> acquire_upload(Scheduler& scheduler);
boost::asio::awaitable<ChunkPermits> acquire_download(Scheduler& scheduler);

}  // namespace zimbrel::core::scheduler
