#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "store/connection.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::store {

// Priority of a download request: lower runs first.
inline constexpr std::uint8_t kUserPriority = 0;    // a user asked (open, hydrate)
inline constexpr std::uint8_t kPolicyPriority = 1;  // all-local mode or an AlwaysLocal pin

// A picked queue_download row.
struct DownloadRequestRow {
  std::int64_t item_id = 0;
  std::uint8_t priority = 0;   // a stored value outside 0..255 reads as 1
  std::uint32_t attempts = 0;  // a stored value outside the u32 range reads as its maximum
  std::int64_t gen = 0;        // the request generation the download must still match

  friend bool operator==(const DownloadRequestRow&, const DownloadRequestRow&) = default;
};

// Unless said otherwise these run under the caller's lock; errors are Database.

// Requests the item's content: raises the generation counter in meta and stamps the item's row
// with it (a new row, or the existing one made due at once with its failures cleared and the
// more urgent priority kept). Opens its own BEGIN IMMEDIATE transaction only when none is open;
// inside the caller's transaction a failure leaves the rollback to the caller. A counter that
// cannot be raised (not an integer in 0..2^63-2) fails with "Query returned no rows" and
// queues nothing.
Result<void> request_download(Connection& conn, std::int64_t item_id, std::uint8_t priority);
// The same for an item that already has a request, keeping its priority; nothing (one lookup)
// when it has none. Inside the caller's transaction.
Result<void> renew_download_request(Connection& conn, std::int64_t item_id);

// Creates the generation counter or raises it to at least the largest gen in the queue; it
// never moves back and a damaged value is left as it is ("Query returned no rows").
Result<void> init_download_request_generation(Connection& conn);

// The due row that runs next: by priority, then item id.
Result<std::optional<DownloadRequestRow>> next_download_row(Connection& conn, Micros now);
// The due user-asked row whose item has a staged edit, lowest item id first.
Result<std::optional<DownloadRequestRow>> next_staged_download_row(Connection& conn, Micros now);

// Deletes the item's request only while it still carries `gen`: a renewed request stays.
Result<void> delete_download_request(Connection& conn, std::int64_t item_id, std::int64_t gen);
// The same, taking the lock for the one statement.
Result<void> lock_and_delete_download_request(StateDb& db, std::int64_t item_id, std::int64_t gen);

Result<bool> download_queued(Connection& conn, std::int64_t item_id);
// Deletes every request of the item, whatever its generation: a local edit must not be
// overwritten by a download that was asked for before it.
Result<void> clear_download_request(Connection& conn, std::int64_t item_id);

// The download worker's outcome writes, each only while the row still carries `gen`. A deferred
// row keeps its attempts and last error; a failed one counts an attempt and keeps `message`.
Result<void> defer_download_row(Connection& conn, std::int64_t item_id, std::int64_t gen,
                                Micros not_before);
Result<void> record_download_failure(Connection& conn, std::int64_t item_id, std::int64_t gen,
                                     Micros not_before, std::string_view message);
// Whether the item's request still carries `gen` (not renewed, not deleted).
Result<bool> download_request_current(Connection& conn, std::int64_t item_id, std::int64_t gen);

// The item's local_generation; a missing item is the error "Query returned no rows".
Result<std::int64_t> item_local_generation(Connection& conn, std::int64_t item_id);

// The download commit's guard against overwriting a changed file: true when the generation
// differs from `generation`, and also when it cannot be read (the error is dropped).
bool local_generation_changed(Connection& conn, std::int64_t item_id, std::int64_t generation);

// Deletes the download's temporary file (any failure ignored), then the item's request of `gen`.
Result<void> remove_partial_and_request(const std::filesystem::path& temp_file,
                                        std::int64_t item_id, std::int64_t gen, Connection& conn);

// What status and the idle workers need of both queues.
struct QueueTotals {
  std::uint64_t uploads = 0;
  std::uint64_t downloads = 0;
  std::uint64_t upload_bytes = 0;    // local_size of the items of content rows
  std::uint64_t download_bytes = 0;  // server size of the items of download rows
  std::uint64_t conflicts = 0;       // unresolved
  std::optional<Micros> next_due;    // earliest not_before after `now` of either queue
};

Result<QueueTotals> queue_totals(Connection& conn, Micros now);

// queue_totals' next_due alone: what an idle transfer worker needs, without the sums, which
// join every queued row with its item (a worker woken after each upload of a long queue would
// otherwise redo them each time).
Result<std::optional<Micros>> next_transfer_due(Connection& conn, Micros now);
// The earliest not_before after `now` in the download queue alone; none when no row waits.
Result<std::optional<Micros>> next_download_due(Connection& conn, Micros now);

}  // namespace zimbrel::core::store
