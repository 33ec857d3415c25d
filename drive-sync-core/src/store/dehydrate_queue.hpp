#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::store {

// Raised by every change of the excluded folders; the applied one once its effects are queued.
inline constexpr std::string_view kFolderGenerationKey = "exclusions.folder_generation";
inline constexpr std::string_view kFolderGenerationAppliedKey =
    "exclusions.folder_generation_applied";

// A generation's text: an optional '+' or '-', then one or more decimal digits that fit a
// signed 64-bit value; nothing else.
std::optional<std::int64_t> parse_generation(std::string_view text);

// All below run under the caller's lock, inside its transaction when there is one; errors are
// Database.

// True when a queue_dehydrate row (cancelled or not) is due at `now` (wall-clock microseconds).
Result<bool> dehydrate_due(Connection& conn, Micros now);

// The earliest not_before of a queue_dehydrate row (cancelled or not); none with no row. Rows are
// due at `now` exactly when it is at most `now`, so the answer keeps while the rows do.
Result<std::optional<Micros>> next_dehydrate_due(Connection& conn);

// The current folder generation: 0 when missing or not valid.
Result<std::int64_t> folder_generation(Connection& conn);
// The applied folder generation: none when missing, empty or not valid.
Result<std::optional<std::int64_t>> folder_generation_applied(Connection& conn);

struct DehydrateRowState {
  std::int64_t generation = 0;
  bool cancelled = false;

  friend bool operator==(const DehydrateRowState&, const DehydrateRowState&) = default;
};
Result<std::optional<DehydrateRowState>> dehydrate_row_state(Connection& conn,
                                                             std::int64_t item_id);
// Puts the item's row off until `not_before`; nothing when it has none.
Result<void> set_dehydrate_delay(Connection& conn, std::int64_t item_id, Micros not_before);
// Makes the item's row due at once unless it is cancelled; whether there was such a row.
Result<bool> make_dehydrate_row_due(Connection& conn, std::int64_t item_id);
Result<void> delete_dehydrate_row(Connection& conn, std::int64_t item_id);
// Queues the item for freeing under `generation`, due at once. A row that already holds that
// generation (a cancelled one too) is left as it is.
Result<void> queue_dehydrate(Connection& conn, std::int64_t item_id, std::int64_t generation);
// Records that the user asked for the item's content under `generation`: the queue pass then
// deletes the row without freeing.
Result<void> cancel_dehydrate(Connection& conn, std::int64_t item_id, std::int64_t generation);

// True when the item has an upload or a download queued or a staged edit.
Result<bool> has_pending_work(Connection& conn, std::int64_t item_id);

// One due row of the queue pass.
struct DueDehydrateRow {
  std::int64_t item_id = 0;
  std::int64_t generation = 0;
  bool cancelled = false;

  friend bool operator==(const DueDehydrateRow&, const DueDehydrateRow&) = default;
};
inline constexpr std::int64_t kDehydrateBatch = 256;
// The rows after `after_id` due at `now`, in item_id order, at most kDehydrateBatch.
Result<std::vector<DueDehydrateRow>> due_dehydrate_rows(Connection& conn, std::int64_t after_id,
                                                        Micros now);

}  // namespace zimbrel::core::store
