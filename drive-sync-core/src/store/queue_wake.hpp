#pragma once

#include "store/connection.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Makes every deferred upload and then every deferred download due at once (not_before 0); rows
// already due and every other column stay as they are. Runs under the caller's lock, inside its
// transaction when there is one; the download statement runs only when the upload one succeeded.
// Errors are Database.
Result<void> reset_queue_delays(Connection& conn);

// reset_queue_delays under the StateDb lock, each statement on its own outside any transaction.
// The lock is held for the two statements only.
Result<void> wake_queues(StateDb& db);

}  // namespace zimbrel::core::store
