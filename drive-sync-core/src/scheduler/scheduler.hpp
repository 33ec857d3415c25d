// The transfer scheduler: when a chunk transfer may run and how fast. Slots are shared by every
// connection of the process (TransferSlotPools); permits, buckets, limits and the pause byte
// belong to one connection (Scheduler). Waiting lives in scheduler/chunk_permits.hpp and
// scheduler/throttle.hpp, so this header, which every engine record includes, needs no Asio.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "scheduler/bandwidth.hpp"
#include "scheduler/transfer_limit.hpp"
#include "values/connection_id.hpp"

namespace zimbrel::common {
class Clock;
class Semaphore;
}  // namespace zimbrel::common

namespace zimbrel::core::scheduler {

class TransferSlots;

// Bit 0 of the pause byte: the connection's setting "paused" is "1".
inline constexpr std::uint8_t kPausedBySetting = 1u << 0;

inline constexpr std::uint64_t kUploadSlots = 8;
inline constexpr std::uint64_t kDownloadSlots = 16;
inline constexpr std::size_t kUploadPermits = 4;
inline constexpr std::size_t kDownloadPermits = 8;

// The process's chunk transfer slots; every connection draws from the same two pools.
struct TransferSlotPools {
  std::shared_ptr<TransferSlots> upload_pool;    // kUploadSlots
  std::shared_ptr<TransferSlots> download_pool;  // kDownloadSlots
};

// Both pools with every slot free. Built once per process.
std::shared_ptr<TransferSlotPools> make_transfer_slot_pools();

// The transfer scheduler of one connection, shared by its engine's tasks, its API calls and the
// status. Every chunk request takes its connection's permit, then a pool slot
// (acquire_upload / acquire_download), and passes its bytes through its direction's bucket
// (throttle).
struct Scheduler {
  // The buckets start refilling at `clock`'s now.
  Scheduler(std::shared_ptr<TransferSlotPools> slots, ConnectionId key,
            std::shared_ptr<common::Clock> clock);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Constant after construction.
  const std::shared_ptr<TransferSlotPools> slots;
  // Concurrent chunk uploads and downloads of this connection; never closed.
  const std::shared_ptr<common::Semaphore> upload_permits;    // kUploadPermits
  const std::shared_ptr<common::Semaphore> download_permits;  // kDownloadPermits
  const ConnectionId key;                                     // fairness key in both pools

  RateBucket upload_bucket;
  RateBucket download_bucket;
  AutoRate upload_auto;
  AutoRate download_auto;

  // The limits last loaded from the settings (upload, download); see current_limits.
  mutable std::mutex limits_mu;
  std::pair<TransferLimit, TransferLimit> limits;  // guarded by limits_mu

  // Paused while not 0. Bit 0 follows the setting (atomic or / and-not); the status also reads
  // bits 1 and 2. Read without a lock.
  std::atomic<std::uint8_t> paused{0};

  // Constant after construction: the time of the buckets.
  const std::shared_ptr<common::Clock> clock;
};

std::shared_ptr<Scheduler> make_scheduler(std::shared_ptr<TransferSlotPools> slots,
                                          ConnectionId key, std::shared_ptr<common::Clock> clock);

// The (upload, download) limits, read under limits_mu.
std::pair<TransferLimit, TransferLimit> current_limits(const Scheduler& scheduler);
// Stores both limits under limits_mu. The bucket rates are the caller's to set, after it.
void store_limits(Scheduler& scheduler, TransferLimit upload, TransferLimit download);

}  // namespace zimbrel::core::scheduler
