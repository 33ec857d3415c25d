#pragma once

#include <string_view>

#include "engine/engine_shared.hpp"
#include "engine/transfer_wake.hpp"
#include "events/status_snapshot.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Shown as the last error while an eviction's outcome is unknown (one line, with full stops).
inline constexpr std::string_view kEvictionProblemText =
    "The platform eviction outcome is unknown. This item's content transfers and further space "
    "reclamation are paused; other files continue syncing. Keep the connection and its operation "
    "journal. The platform must reconcile the original operation before it can resume.";

// The status of a connection whose engine runs in this process, from its database and the
// engine's live flags. Takes the StateDb lock for the reads, then, after releasing it, the
// last-error lock; flags are read without locks, so they may come from slightly different
// moments. Fails only with the Database error of a read.
Result<api::StatusSnapshot> engine_status_snapshot(const api::EngineShared& shared,
                                                   const engine::TransferWake& wake);

}  // namespace zimbrel::core::store
