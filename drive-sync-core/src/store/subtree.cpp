#include "store/subtree.hpp"

#include <array>

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

// Items last: the others find their rows through `sub`, which needs the items rows.
constexpr std::array<std::string_view, 5> kDeleteClauses = {
    "DELETE FROM chunks_local WHERE item_id IN sub",
    "DELETE FROM queue_download WHERE item_id IN sub",
    "DELETE FROM queue_upload WHERE item_id IN sub AND op != 4",
    "DELETE FROM pending_parents WHERE item_id IN sub",
    "DELETE FROM items WHERE id IN sub",
};

// A placeholder's request only fills in the version it shows; any other item's is for content
// its entry never held (a newer version the pull found), as is that of a placeholder whose entry
// was never made (no inode, size or time on record: an arriving file its download places).
constexpr std::string_view kAwaitsUnheldVersion =
    "SELECT EXISTS (SELECT 1 FROM queue_download q JOIN items i ON i.id = q.item_id\n"
    "        WHERE q.item_id IN sub AND (i.local_state != 0 OR (i.file_id IS NULL\n"
    "        AND i.local_size IS NULL AND i.local_mtime IS NULL)))";
// Placeholder files the server holds: their content is nowhere on this device. An empty one
// has no content to lose.
constexpr std::string_view kHasOnlineOnly =
    "SELECT EXISTS (SELECT 1 FROM items WHERE id IN sub AND kind = 1 AND node_id IS NOT NULL\n"
    "        AND local_state = 0 AND size != 0)";
// An empty server file stands as a placeholder too (Hydrated, having nothing to fetch): met
// without its row it would be taken for a page's leftover just the same.
constexpr std::string_view kHasPlaceholders =
    "SELECT EXISTS (SELECT 1 FROM items WHERE id IN sub AND kind = 1 AND node_id IS NOT NULL\n"
    "        AND (local_state = 0 OR (local_state = 1 AND size = 0)))";
constexpr std::string_view kPlaceholderIds =
    "SELECT id FROM items WHERE id IN sub AND kind = 1 AND node_id IS NOT NULL\n"
    "        AND (local_state = 0 OR (local_state = 1 AND size = 0)) LIMIT ?2";
constexpr std::string_view kUnfinishedItems =
    "SELECT DISTINCT item_id FROM transfer_activity\n"
    "        WHERE completed_at IS NULL AND item_id IN sub LIMIT ?2";
constexpr std::string_view kDeleteUnfinishedInSubtree =
    "DELETE FROM transfer_activity WHERE completed_at IS NULL AND item_id IN sub";

}  // namespace

std::string subtree_statement(std::string_view clause) {
  std::string sql;
  sql.reserve(kSubtreePrefix.size() + 1 + clause.size());
  sql.append(kSubtreePrefix).append(" ").append(clause);
  return sql;
}

Result<void> delete_subtree_rows(Connection& conn, std::int64_t item_id) {
  for (const std::string_view clause : kDeleteClauses) {
    if (auto done = execute_statement(conn, subtree_statement(clause), item_id); !done) {
      return done;
    }
  }
  return {};
}

Result<bool> subtree_has_local_changes(Connection& conn, std::int64_t item_id) {
  return query_value<bool>(
      conn,
      subtree_statement(
          "SELECT EXISTS (SELECT 1 FROM items WHERE id IN sub AND local_state IN (2, 3, 4))"),
      item_id);
}

Result<bool> subtree_awaits_unheld_version(Connection& conn, std::int64_t item_id) {
  return query_value<bool>(conn, subtree_statement(kAwaitsUnheldVersion), item_id);
}

Result<bool> subtree_has_online_only_files(Connection& conn, std::int64_t item_id) {
  return query_value<bool>(conn, subtree_statement(kHasOnlineOnly), item_id);
}

Result<bool> subtree_has_placeholder_files(Connection& conn, std::int64_t item_id) {
  return query_value<bool>(conn, subtree_statement(kHasPlaceholders), item_id);
}

Result<std::vector<std::int64_t>> subtree_placeholder_files(Connection& conn, std::int64_t item_id,
                                                            std::int64_t limit) {
  return query_column<std::int64_t>(conn, subtree_statement(kPlaceholderIds), item_id, limit);
}

Result<std::vector<std::int64_t>> unfinished_transfer_items(Connection& conn, std::int64_t item_id,
                                                            std::int64_t limit) {
  return query_column<std::int64_t>(conn, subtree_statement(kUnfinishedItems), item_id, limit);
}

Result<void> delete_unfinished_transfers(Connection& conn, std::int64_t item_id) {
  return execute_statement(conn, subtree_statement(kDeleteUnfinishedInSubtree), item_id);
}

}  // namespace zimbrel::core::store
