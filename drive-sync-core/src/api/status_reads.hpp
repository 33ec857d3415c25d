#pragma once

#include "events/status_snapshot.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::api {

// The status of a connection whose engine does not run in this process, read under one hold of
// the StateDb lock: the queue counts at `now`, the items, the error of a row that failed five
// times or more, else, while a row waits for a later time, the error of a failed row that waits.
// State and last error: Error with kRevokedConnectionText when revoked, else Paused by the
// setting, else Error while a row waits and an error is known (as the engine shows it), else
// Syncing while rows are queued, else Idle; never Offline, push never connected, engine_here
// false. Errors are Database.
Result<StatusSnapshot> read_side_status(store::StateDb& db, Micros now);

// Whether an upload or a download is due at `now`, by the rules the transfer workers take rows
// by: content and folder-creation rows of a space blocked by its quota are not due, nor rows
// whose not_before lies ahead. Takes the StateDb lock; errors are Database.
Result<bool> pending_work_due(store::StateDb& db, Micros now);

}  // namespace zimbrel::core::api
