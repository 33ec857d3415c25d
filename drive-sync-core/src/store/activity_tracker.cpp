/*
 * Keeps the running transfers of an engine and their database rows in step. The tracker holds only
 * weak pointers, so a transfer leaves it either when its last owner drops the handle or when its
 * live flag is cleared. Progress writes and discards work on the handle alone and reach the
 * database through it.
 */
#include "store/activity_tracker.hpp"

#include <algorithm>

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

// `total` is the row's own column. With total 100 and 60 stored, a done of 40 leaves 60, while 120
// writes 100 and clears the rate.
constexpr std::string_view kUpdateProgress =
    "UPDATE transfer_activity SET done=MIN(total,MAX(done,?2)),\n"
    "        bytes_per_second=CASE WHEN ?2>=total THEN NULL ELSE bytes_per_second END\n"
    "        WHERE id=?1 AND completed_at IS NULL";
constexpr std::string_view kDiscardUnfinished =
    "DELETE FROM transfer_activity WHERE id=?1 AND completed_at IS NULL";

}  // namespace

ActivityTracker::ActivityTracker(std::shared_ptr<StateDb> db, MonotonicNow monotonic_now)
    : db_(std::move(db)), monotonic_now_(std::move(monotonic_now)) {}

// Requires mu_. Remaining entries keep their order, which live_handles passes on.
void ActivityTracker::prune_locked() {
  std::erase_if(handles_, [](const std::weak_ptr<TransferHandle>& weak) {
    auto handle = weak.lock();
    return !handle || !handle->live.load(std::memory_order_acquire);
  });
}

Result<std::shared_ptr<TransferHandle>> ActivityTracker::register_transfer(std::string id,
                                                                           std::int64_t item_id) {
  auto handle = std::make_shared<TransferHandle>();
  handle->id = std::move(id);
  handle->item_id = item_id;
  handle->db = db_;
  handle->monotonic_now = monotonic_now_;
  // Starting the interval at registration means that the first progress write, unless it is the
  // final one, also waits 250 ms.
  handle->last_write = monotonic_now_();
  std::lock_guard lock(mu_);
  prune_locked();
  // Entries were pruned just above under the same lock, so the size counts live transfers only.
  if (handles_.size() >= kMaxLiveTransfers) {
    return fail(CoreError::invalid_input("transfer rate capacity exceeded"));
  }
  handles_.push_back(handle);
  return handle;
}

std::vector<std::shared_ptr<TransferHandle>> ActivityTracker::live_handles() const {
  std::vector<std::shared_ptr<TransferHandle>> live;
  std::lock_guard lock(mu_);
  for (const auto& weak : handles_) {
    auto handle = weak.lock();
    if (handle && handle->live.load(std::memory_order_acquire)) live.push_back(std::move(handle));
  }
  return live;
}

void ActivityTracker::deactivate_live_transfers(const std::vector<std::int64_t>& item_ids) {
  if (item_ids.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& weak : handles_) {
    auto handle = weak.lock();
    if (!handle) continue;
    if (std::find(item_ids.begin(), item_ids.end(), handle->item_id) != item_ids.end()) {
      // The entry itself stays until the next registration prunes it; until then live_handles
      // filters it out.
      handle->live.store(false, std::memory_order_release);
    }
  }
}

Result<void> update_transfer_progress(TransferHandle& handle, std::uint64_t done,
                                      std::uint64_t total) {
  if (!handle.live.load(std::memory_order_acquire)) return {};
  const auto now = handle.monotonic_now();
  {
    // Held only for the decision and released before the database lock is taken, so the two are
    // not nested here. With a last write at 1000 ms, a call at 1200 ms returns early and one at
    // 1250 ms goes on.
    std::lock_guard lock(handle.mu);
    if (done == total) {
      handle.sample_at.reset();
      handle.active = false;
    } else if (now < handle.last_write || now - handle.last_write < kProgressWriteInterval) {
      return {};
    }
  }
  {
    Tx tx = handle.db->lock();
    auto written = execute_statement(tx.connection(), kUpdateProgress, handle.id, done);
    if (!written) return written;
  }
  std::lock_guard lock(handle.mu);
  // Reached only after a successful write, so a failed one does not delay the next attempt.
  handle.last_write = now;
  return {};
}

void discard_unfinished_transfer(TransferHandle& handle) {
  if (!handle.completed.load(std::memory_order_acquire)) {
    Tx tx = handle.db->lock();
    (void)execute_statement(tx.connection(), kDiscardUnfinished, handle.id);
  }
  // Cleared after the delete, so the transfer counts toward the live limit until its row has been
  // dealt with.
  handle.live.store(false, std::memory_order_release);
}

}  // namespace zimbrel::core::store
