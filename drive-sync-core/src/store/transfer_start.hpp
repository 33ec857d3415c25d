#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/activity_tracker.hpp"
#include "store/connection.hpp"
#include "store/transfer_activity.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Starts the journal of a content transfer: registers a live handle (InvalidInput "transfer
// rate capacity exceeded" beyond kMaxLiveTransfers, checked before the database is touched),
// then in one transaction inserts the item's unfinished row (NotFound "item {}" for a missing
// item, InvalidInput "transfer activity capacity exceeded" when kMaxUnfinishedTransfers rows are
// unfinished). On any failure nothing is left behind: the transaction is rolled back and the
// handle discarded. Takes the tracker's lock, releases it, then the StateDb lock.
Result<std::shared_ptr<TransferHandle>> start_transfer(ActivityTracker& tracker,
                                                       std::int64_t item_id, std::uint8_t direction,
                                                       std::uint64_t total);

// Journals an operation of the upload jobs that moved no content (a move, a created folder):
// a finished row with the item's name and current path. NotFound "item {}" for a missing item.
// Runs inside the caller's transaction under its lock.
Result<void> record_item_activity(Connection& conn, std::int64_t item_id,
                                  std::optional<std::string> previous_path, ActivityKind kind);

}  // namespace zimbrel::core::store
