#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/wake_signal.hpp"

namespace zimbrel::core::engine {

// The engine's live status and wake-ups, shared by the run loop, the transfer workers and the
// status snapshot. Flags and counters are atomics read and written without a lock; `stopped`
// and `offline` are swapped, so only the first setter acts on them.
struct TransferWake {
  // Wakes the idle upload worker; a wake with nobody waiting is stored once.
  common::WakeSignal upload_wake;
  // Wakes the idle download worker.
  common::WakeSignal download_wake;

  // In-process engine commands queued and not yet handled by the run loop.
  std::atomic<std::uint64_t> pending_commands{0};
  // Consecutive failed server calls of the network kind; cleared with `offline`.
  std::atomic<std::uint32_t> network_failures{0};

  std::atomic<bool> busy{false};         // the run loop is doing work
  std::atomic<bool> uploading{false};    // the upload worker runs a job
  std::atomic<bool> downloading{false};  // the download worker runs a job
  std::atomic<bool> dehydrate_requested{false};
  std::atomic<bool> local_changes_pending{false};
  std::atomic<bool> push_connected{false};
  std::atomic<bool> offline{false};  // set once "the server cannot be reached" was reported
  std::atomic<bool> stopped{false};  // revoked or refused: the engine's work ends
  // A state-database error was reported since the run loop last looked: what failed to be
  // recorded is found again by a full pass with a scan.
  std::atomic<bool> database_failed{false};

  // The connection's last problem as status shows it; none at start.
  std::optional<std::string> last_error() const;

 private:
  friend void set_last_error(TransferWake& wake, std::optional<std::string> text,
                             std::optional<std::int64_t> item);
  friend void transfer_done(TransferWake& wake, std::int64_t item_id,
                            std::uint32_t earlier_failures);

  mutable std::mutex last_error_mu_;
  std::optional<std::string> last_error_;  // guarded by last_error_mu_
  // The item whose transfer failed with last_error_, if a transfer's failure set it.
  std::optional<std::int64_t> last_error_item_;  // guarded by last_error_mu_
};

// Replaces the last error; none clears it. `item` names the item whose transfer failed with it.
// Never fails.
void set_last_error(TransferWake& wake, std::optional<std::string> text,
                    std::optional<std::int64_t> item = std::nullopt);

// Wakes the upload worker and the download worker once each.
void wake_workers(TransferWake& wake);

// Clears the network-failure count and the offline flag after a successful exchange with the
// server (a pass, an upload or a download).
void clear_offline(TransferWake& wake);

// The transfer of `item_id` ended done after `earlier_failures` failed attempts: clears the
// offline state and, when it had failed or its failure is the one shown, the last error: its
// failure's, or that of other work, which shows again when it fails again. Its own failure ends
// even when a later change queued it again with a fresh count. Left standing, it showed an error
// long after the work got through.
void transfer_done(TransferWake& wake, std::int64_t item_id, std::uint32_t earlier_failures);

}  // namespace zimbrel::core::engine
