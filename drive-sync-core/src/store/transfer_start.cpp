/*
 * Opens the journal of a content transfer and records operations that moved no content.
 * start_transfer first registers a handle with the tracker, because the handle's id becomes the
 * key of the row, then takes the database lock and inserts the unfinished row in an immediate
 * transaction. When that fails it deletes any such row and marks the handle as no longer live.
 * record_item_activity shares only the lookup of the item's name and path, and passes the finished
 * row on to record_finished_activity, which also prunes the history.
 */
#include "store/transfer_start.hpp"

#include <fmt/format.h>

#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/migrations.hpp"
#include "store/run_statement.hpp"
#include "store/schema_version.hpp"
#include "values/text_cut.hpp"
#include "values/timestamp.hpp"
#include "values/unicode_text.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kCountUnfinished =
    "SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL";
constexpr std::string_view kInsertWithKind =
    "INSERT INTO transfer_activity(id,item_id,name,path,direction,total,started_at,heartbeat_at,"
    "kind)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?7,?8)";
constexpr std::string_view kInsertWithoutKind =
    "INSERT INTO transfer_activity(id,item_id,name,path,direction,total,started_at,heartbeat_at)"
    "\n             VALUES (?1,?2,?3,?4,?5,?6,?7,?7)";
constexpr std::string_view kDiscardUnfinished =
    "DELETE FROM transfer_activity WHERE id=?1 AND completed_at IS NULL";
// From this schema version on, the insert names the kind column. On an older schema it has to
// leave the column out, since naming one that does not exist fails the statement.
constexpr std::int64_t kKindColumnSince = 9;

struct ItemFacts {
  std::string name;
  std::string path;  // as text, cut to kActivityPathBytes
};

Result<ItemFacts> item_facts(Connection& conn, std::int64_t item_id) {
  auto item = load_item(conn, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return fail(CoreError::not_found(fmt::format("item {}", item_id)));
  auto path = item_path_and_pin(conn, **item);
  if (!path) return std::unexpected(std::move(path.error()));
  // Converted before it is cut: one bad byte becomes a three-byte replacement, so text cut first
  // could grow past kActivityPathBytes again.
  const std::string text = utf8_lossy(path->path.native());
  // The name is moved out only now, after item_path_and_pin has read the item.
  return ItemFacts{.name = std::move((*item)->name),
                   .path = std::string(cut_at_char_boundary(text, kActivityPathBytes))};
}

Result<void> insert_unfinished(Connection& conn, const TransferHandle& handle,
                               std::uint8_t direction, std::uint64_t total) {
  auto facts = item_facts(conn, handle.item_id);
  if (!facts) return std::unexpected(std::move(facts.error()));
  const Micros now = now_micros();
  auto unfinished = query_value<std::int64_t>(conn, kCountUnfinished);
  if (!unfinished) return std::unexpected(std::move(unfinished.error()));
  // The count and the insert run in one immediate transaction, so no other writer can add a row
  // between them and push the table past the limit. The item was looked up earlier, so a missing
  // item gives NotFound even when the journal is full.
  if (*unfinished >= kMaxUnfinishedTransfers) {
    return fail(CoreError::invalid_input("transfer activity capacity exceeded"));
  }
  auto with_kind = schema_at_least(conn, kKindColumnSince);
  if (!with_kind) return std::unexpected(std::move(with_kind.error()));
  if (*with_kind) {
    // direction is bound a second time as the kind: Upload and Download have the same values, 0
    // and 1, as the two directions.
    return execute_statement(conn, kInsertWithKind, handle.id, handle.item_id, facts->name,
                             facts->path, direction, total, now, direction);
  }
  return execute_statement(conn, kInsertWithoutKind, handle.id, handle.item_id, facts->name,
                           facts->path, direction, total, now);
}

}  // namespace

Result<std::shared_ptr<TransferHandle>> start_transfer(ActivityTracker& tracker,
                                                       std::int64_t item_id, std::uint8_t direction,
                                                       std::uint64_t total) {
  auto handle = tracker.register_transfer(new_uuid_v7().to_string(), item_id);
  if (!handle) return handle;
  Result<void> inserted;
  {
    Tx tx = tracker.db()->lock();
    inserted = tx.immediate_transaction(
        [&] { return insert_unfinished(tx.connection(), **handle, direction, total); });
    if (!inserted) {
      // Discarded as by discard_unfinished_transfer, on the lock already held.
      (void)execute_statement(tx.connection(), kDiscardUnfinished, (*handle)->id);
    }
  }
  // The handle was registered before the insert, so it outlives the rollback and has to be marked
  // here. The inner block has ended by now, so the database lock is not held.
  if (!inserted) {
    (*handle)->live.store(false, std::memory_order_release);
    return std::unexpected(std::move(inserted.error()));
  }
  return handle;
}

Result<void> record_item_activity(Connection& conn, std::int64_t item_id,
                                  std::optional<std::string> previous_path, ActivityKind kind) {
  auto facts = item_facts(conn, item_id);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // previous_path goes in at full length, as record_finished_activity cuts it. The direction is
  // upload for each of these rows; only kind tells a move from a created folder.
  return record_finished_activity(conn, {.item_id = item_id,
                                         .name = std::move(facts->name),
                                         .path = std::move(facts->path),
                                         .previous_path = std::move(previous_path),
                                         .direction = kDirectionUpload,
                                         .kind = kind,
                                         .at = now_micros()});
}

}  // namespace zimbrel::core::store
