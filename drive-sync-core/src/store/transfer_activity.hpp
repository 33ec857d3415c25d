#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::store {

// The `kind` column of transfer_activity.
enum class ActivityKind : std::uint8_t {
  Upload = 0,
  Download = 1,
  Delete = 2,
  Rename = 3,  // a new name within the same parent folder
  Move = 4,    // another parent folder
  Create = 5,  // an item created without a content transfer
};

// Directions of transfer_activity rows.
inline constexpr std::uint8_t kDirectionUpload = 0;
inline constexpr std::uint8_t kDirectionDownload = 1;

// Bytes kept of a journalled path; finished rows kept by the history.
inline constexpr std::size_t kActivityPathBytes = 4096;
inline constexpr std::int64_t kFinishedActivityKept = 50;

// An operation that moved no content, journalled as a row finished at once.
struct FinishedActivity {
  std::int64_t item_id = 0;
  std::string name;
  std::string path;  // relative to the sync root
  std::optional<std::string> previous_path;
  std::uint8_t direction = kDirectionUpload;
  ActivityKind kind = ActivityKind::Upload;
  Micros at = 0;
};

// These run inside the caller's transaction under its lock; errors are Database.

// Inserts one finished row (fresh id; path and previous path cut to kActivityPathBytes at a
// character boundary; done and total 0) and prunes the history.
Result<void> record_finished_activity(Connection& conn, const FinishedActivity& activity);

// Completes every unfinished row of the item and direction (done = total, no rate), then prunes
// the history. Run by the upload and download commits.
Result<void> finish_transfer_rows(Connection& conn, std::int64_t item_id, std::uint8_t direction,
                                  Micros completed_at);

// Deletes every finished row but the kFinishedActivityKept newest (by completed_at, then id);
// unfinished rows are never pruned.
Result<void> prune_transfer_history(Connection& conn);

// Stamps every unfinished row's heartbeat `at`: the engine that writes them still runs.
Result<void> refresh_transfer_heartbeats(Connection& conn, Micros at);
// Writes the rate sampled `at` (none: no rate known) on the row `id` while it is unfinished and
// has bytes left to move.
Result<void> write_transfer_rate(Connection& conn, std::string_view id,
                                 std::optional<std::int64_t> bytes_per_second, Micros at);

// Deletes every unfinished row: the journal of transfers an earlier run of the engine left
// behind. Run before the engine starts; finished rows stay.
Result<void> clear_unfinished_transfers(Connection& conn);

}  // namespace zimbrel::core::store
