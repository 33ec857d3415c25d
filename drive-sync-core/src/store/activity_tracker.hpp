#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/state_db.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Transfers of one engine that may run at once, and unfinished rows a connection may hold.
inline constexpr std::size_t kMaxLiveTransfers = 8;
inline constexpr std::int64_t kMaxUnfinishedTransfers = 8;
// Progress rows are written at most this often per transfer, besides the final one.
inline constexpr std::chrono::milliseconds kProgressWriteInterval{250};

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// One running transfer: its unfinished transfer_activity row and its live progress, shared by
// the job that moves the bytes, the tracker (weakly) and the rate sampler.
struct TransferHandle {
  // Constant after construction.
  std::string id;  // the row's id, a hyphenated version-7 UUID
  std::int64_t item_id = 0;
  std::shared_ptr<StateDb> db;
  MonotonicNow monotonic_now;

  std::atomic<std::uint64_t> done{0};  // bytes moved so far
  // Set when registered; cleared by discard_unfinished_transfer (or by the engine for a
  // transfer it cancels), which ends progress writes and frees the tracker's slot.
  std::atomic<bool> live{true};
  // Set once a committed transaction has completed the row: a discard has nothing to delete.
  std::atomic<bool> completed{false};

  // Guarded by mu: the rate sample and the time of the last progress write.
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> sample_at;
  std::uint64_t sample_done = 0;
  bool active = false;  // rate sampling is on
  std::chrono::steady_clock::time_point last_write;
};

// The live transfers of one engine. Its mutex is held only to prune and add entries (or to walk
// them). Where both are held the StateDb mutex comes first (deactivate_live_transfers runs
// inside a scan's transaction); nothing here takes the StateDb mutex under this one.
class ActivityTracker {
 public:
  ActivityTracker(std::shared_ptr<StateDb> db, MonotonicNow monotonic_now);

  // Registers a new live handle for the item; fails with InvalidInput "transfer rate capacity
  // exceeded" when kMaxLiveTransfers handles are still live. Drops dead entries first.
  Result<std::shared_ptr<TransferHandle>> register_transfer(std::string id, std::int64_t item_id);

  // The handles still reachable and live, in registration order.
  std::vector<std::shared_ptr<TransferHandle>> live_handles() const;

  // Clears the live flag of every reachable handle of one of `item_ids`: it no longer counts
  // toward kMaxLiveTransfers and writes no more progress. The transfer itself goes on.
  void deactivate_live_transfers(const std::vector<std::int64_t>& item_ids);

  const std::shared_ptr<StateDb>& db() const { return db_; }

 private:
  void prune_locked();

  // Constant after construction.
  const std::shared_ptr<StateDb> db_;
  const MonotonicNow monotonic_now_;

  mutable std::mutex mu_;
  std::vector<std::weak_ptr<TransferHandle>> handles_;  // guarded by mu_
};

// Writes the transfer's progress: `done` never decreases in the row and never exceeds `total`;
// reaching `total` clears the row's rate and the handle's sample and is always written, other
// calls at most every kProgressWriteInterval of the monotonic clock (and not when it reads
// earlier than the last write). Nothing once the handle is no longer live. Takes the StateDb
// lock for the write; its error is returned.
Result<void> update_transfer_progress(TransferHandle& handle, std::uint64_t done,
                                      std::uint64_t total);

// For a transfer that ends without completing: deletes its row if still unfinished (errors
// dropped) and clears the live flag. Takes the StateDb lock, unless the row is known completed.
// Never fails.
void discard_unfinished_transfer(TransferHandle& handle);

}  // namespace zimbrel::core::store
