#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::store {

// The operation of a queue_upload row.
enum class UploadOp : std::uint8_t {
  Content = 1,
  Mkdir = 2,
  Move = 3,
  Delete = 4,
};

// One queue_upload row as read. Jobs never change it in memory: every write that concerns the
// row carries its `id` and the `idem_key` it was read with.
struct QueueUploadRow {
  std::int64_t id = 0;  // queue position
  std::int64_t item_id = 0;
  UploadOp op = UploadOp::Content;
  Uuid space_id;
  std::optional<Uuid> node_id;
  Uuid idem_key;               // the Idempotency-Key of the row's server requests
  std::uint32_t attempts = 0;  // a stored value outside the u32 range reads as its maximum
  std::optional<std::string> previous_path;  // of a move: the path before the first move
  std::optional<Uuid> base_version;          // of a delete: the file's version it removes
  std::optional<std::int64_t> base_seq;      // of a folder's delete: the feed position it knew

  friend bool operator==(const QueueUploadRow&, const QueueUploadRow&) = default;
};

// Failure messages stored in last_error are cut to this many bytes.
inline constexpr std::size_t kLastErrorBytes = 512;

// Unless said otherwise these run under the caller's lock (usually inside its transaction);
// errors are Database.

// Queues an operation for the item with a fresh key, due at once. An existing row of the same
// item and operation keeps its id (its queue position) and takes the new key, attempts 0, no
// error; node_id takes a given value, previous_path keeps an earlier one. A job still running
// for the old key can then no longer defer, fail or delete the row. The number of rows changed.
Result<std::int64_t> enqueue_upload(Connection& conn, std::int64_t item_id, UploadOp op,
                                    const Uuid& space_id, const std::optional<Uuid>& node_id,
                                    std::optional<std::string_view> previous_path);

// Sets (or clears) the version the item's row of `op` is based on: a delete removes the node
// only while that version is still the node's current one.
Result<void> set_upload_base_version(Connection& conn, std::int64_t item_id, UploadOp op,
                                     const std::optional<Uuid>& version);

// Sets the change-feed position the item's delete row knew: what other devices changed below
// its node after it was never seen here.
Result<void> set_upload_base_seq(Connection& conn, std::int64_t item_id,
                                 std::optional<std::int64_t> seq);

// The due row with the smallest id above `after_id`. Content and mkdir rows wait while their
// space's upload_block is set; moves, deletes and rows without a space row never wait. A row
// with an op outside 1..4 or a malformed blob fails the read; it is not skipped.
Result<std::optional<QueueUploadRow>> next_upload_row(Connection& conn, Micros now,
                                                      std::int64_t after_id);

// The worker's pick: next_upload_row, asked again past each row whose job is still running.
Result<std::optional<QueueUploadRow>> next_idle_upload_row(
    Connection& conn, Micros now, const std::function<bool(std::int64_t id)>& running);

// Writes guarded by id and key: a row queued again meanwhile (new key) or deleted is left alone.
Result<void> defer_upload_row(Connection& conn, std::int64_t id, Micros not_before,
                              const Uuid& idem_key);
Result<void> record_upload_failure(Connection& conn, std::int64_t id, Micros not_before,
                                   std::string_view message, const Uuid& idem_key);
Result<void> delete_upload_row(Connection& conn, std::int64_t id, const Uuid& idem_key);
// The same delete, taking the lock for the one statement.
Result<void> lock_and_delete_upload_row(StateDb& db, const QueueUploadRow& row);

// True while the row still exists with that key.
Result<bool> upload_row_current(Connection& conn, std::int64_t id, const Uuid& idem_key);
Result<bool> upload_op_queued(Connection& conn, std::int64_t item_id, UploadOp op);
// The item's row of `op`, when one is queued.
Result<std::optional<QueueUploadRow>> queued_upload_op(Connection& conn, std::int64_t item_id,
                                                       UploadOp op);
// The nodes of the space whose delete rows wait (deleted here, not yet on the server), each with
// the version its delete removes (none: whatever the node holds).
Result<std::map<Uuid, std::optional<Uuid>>> queued_deletes(Connection& conn, const Uuid& space_id);

// Unguarded on purpose: these remove whatever is queued, whichever key it carries.
// The item's content row only, or all its rows; the number deleted.
Result<std::int64_t> delete_upload_ops(Connection& conn, std::int64_t item_id, bool content_only);
// Every row of the space; the number deleted.
Result<std::int64_t> delete_space_uploads(Connection& conn, const Uuid& space_id);
// Whether a move or delete of a node of the space waits: a change made to the item's row alone.
Result<bool> space_moves_or_deletes_queued(Connection& conn, const Uuid& space_id);

}  // namespace zimbrel::core::store
