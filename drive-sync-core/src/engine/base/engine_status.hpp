#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/engine_shared.hpp"
#include "engine/base/transfer_wake.hpp"
#include "events/status_snapshot.hpp"
#include "store/change_stamp.hpp"
#include "store/download_queue.hpp"
#include "store/engine_report.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Shown as the last error while an eviction's outcome is unknown (one line, with full stops).
inline constexpr std::string_view kEvictionProblemText =
    "The platform eviction outcome is unknown. This item's content transfers and further space "
    "reclamation are paused; other files continue syncing. Keep the connection and its operation "
    "journal. The platform must reconcile the original operation before it can resume.";

// What an earlier snapshot read from the database, reused while none of it can have changed:
// the change stamp is the same (no commit of another connection, no write of this one) and the
// clock has not reached the next due time of a queued row nor gone back. An idle engine then
// reads at most one pragma per snapshot instead of counting every queue and item row.
struct StatusReadCache {
  // What the snapshot reads from the database, and the engine's clock when it read them.
  struct Reads {
    store::QueueTotals totals;
    std::uint64_t items = 0;
    std::optional<std::string> failed_error;
    bool eviction_unknown = false;
    Micros read_at = 0;
  };
  store::StampedReads<Reads> kept;
};

// The reads of a status, in one read transaction, under the caller's lock. Database errors.
Result<StatusReadCache::Reads> read_status_facts(store::Connection& conn, Micros now);

// The engine's live facts, as its report to other processes carries them: stopped, offline,
// busy (the run loop or a transfer at work), push and the current error.
store::EngineReport live_report(const TransferWake& wake);

// The status that database reads and live facts give, by one rule for the engine's process
// and every other: Error when stopped; else Paused while `pause_reason` is not kNotPaused; else
// Offline; else Syncing while busy, or while rows are queued and none waits for a later time;
// else Error with a last error; else Idle. The last error: the eviction problem text, else the
// current error (an empty text stays one), else the error of a row that failed five times.
// engine_here is left false.
events::StatusSnapshot status_from(const store::EngineReport& live, std::uint8_t pause_reason,
                                   StatusReadCache::Reads facts);

// The status of a connection whose engine runs in this process, from its database and the
// engine's live flags. Takes the StateDb lock for the reads (one read transaction), then, after
// releasing it, the last-error lock; flags are read without locks, so they may come from
// slightly different moments. With `cache` what the reads gave is kept there and reused while
// it still holds; `data_version`, when the caller read it before this call, saves reading it
// again (a commit after it makes the next snapshot read anew). Fails only with the Database
// error of a read.
Result<events::StatusSnapshot> engine_status_snapshot(
    const EngineShared& shared, const TransferWake& wake, StatusReadCache* cache = nullptr,
    std::optional<std::int64_t> data_version = std::nullopt);

// The same snapshot from what `cache` kept, when that still holds for `stamp` (taken under the
// lock) at the engine's clock now; none when the database would have to be read. Takes no
// database lock.
std::optional<events::StatusSnapshot> kept_status_snapshot(const EngineShared& shared,
                                                           const TransferWake& wake,
                                                           const StatusReadCache& cache,
                                                           const store::ChangeStamp& stamp);

}  // namespace zimbrel::core::engine
