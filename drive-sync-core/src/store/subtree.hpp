#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// The prefix of every statement over an item subtree: `sub` holds ?1 and every item reachable
// from it through parent_id. UNION, not UNION ALL: on a tree both give the same rows, but in a
// damaged database where an item is its own ancestor UNION still ends, where UNION ALL would
// walk the cycle for ever under the StateDb lock.
inline constexpr std::string_view kSubtreePrefix =
    "WITH RECURSIVE sub(id) AS (\n"
    "        SELECT ?1 UNION SELECT i.id FROM items i JOIN sub ON i.parent_id = sub.id)";

// kSubtreePrefix, one space and `clause` (a statement that uses `sub`), for the statement cache.
std::string subtree_statement(std::string_view clause);

// Deletes the rows of the subtree of `item_id` from chunks_local, queue_download, queue_upload
// (queued deletes, op 4, stay: they carry their own space and node), pending_parents and items,
// in that order; the items triggers take queue_dehydrate rows and unlink local_creates. staged,
// eviction_leases, conflicts, transfer_activity and spaces.root_item_id stay for the caller.
// Touches no disk and opens no transaction: it runs in the caller's, under its lock, and the
// first failing statement ends it (Database) for the caller to roll back. An id without a row
// removes nothing.
Result<void> delete_subtree_rows(Connection& conn, std::int64_t item_id);

// Whether the item or anything below it has local changes (Dirty, Uploading or Conflict).
// Database errors; the caller's lock.
Result<bool> subtree_has_local_changes(Connection& conn, std::int64_t item_id);

// Whether an item of the subtree of `item_id` has a queue_download row for content its entry
// never held: any item's but a placeholder's that was made. Database errors; the caller's lock.
Result<bool> subtree_awaits_unheld_version(Connection& conn, std::int64_t item_id);

// Whether the item or anything below it is a file whose content only the server holds (a
// placeholder of a node, not empty). Database errors; the caller's lock.
Result<bool> subtree_has_online_only_files(Connection& conn, std::int64_t item_id);
// The same, or an empty server file, which stands on disk as a placeholder too.
Result<bool> subtree_has_placeholder_files(Connection& conn, std::int64_t item_id);
// The ids of at most `limit` such files, in the order the query yields them.
Result<std::vector<std::int64_t>> subtree_placeholder_files(Connection& conn, std::int64_t item_id,
                                                            std::int64_t limit);

// Items of the subtree of `item_id` with an unfinished transfer_activity row, at most `limit`
// distinct ids in the order the query yields them.
Result<std::vector<std::int64_t>> unfinished_transfer_items(Connection& conn, std::int64_t item_id,
                                                            std::int64_t limit);
// Deletes the unfinished transfer_activity rows of the subtree; finished rows stay as history.
Result<void> delete_unfinished_transfers(Connection& conn, std::int64_t item_id);

}  // namespace zimbrel::core::store
