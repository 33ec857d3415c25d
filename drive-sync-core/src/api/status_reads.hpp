#pragma once

#include <optional>

#include "events/status_snapshot.hpp"
#include "store/engine_report.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::api {

// The status of a connection whose engine does not run in this process: the database's reads,
// under one hold of the StateDb lock, with the live facts of `report` (what the engine's process
// last told; none: nothing runs, or nothing was told) by the engine's own rule (status_from),
// paused by the setting; while a row waits for a later time and none failed five times, the error
// of a failed row that waits is the last error. A revoked connection is Error with
// kRevokedConnectionText, which says what to do. engine_here false. Errors are Database.
Result<events::StatusSnapshot> read_side_status(store::StateDb& db, Micros now,
                                                const std::optional<store::EngineReport>& report);

// Whether an upload or a download is due at `now`, by the rules the transfer workers take rows
// by: content and folder-creation rows of a space blocked by its quota are not due, nor rows
// whose not_before lies ahead. Takes the StateDb lock; errors are Database.
Result<bool> pending_work_due(store::StateDb& db, Micros now);

}  // namespace zimbrel::core::api
