/*
 * Keeps the bookkeeping for matching local items against server state: parent nodes noted per item
 * in pending_parents, and the remote_gen stamp on items, by which unreported_items_page finds rows
 * that a generation has not reached. Both page readers walk by ascending id from an exclusive
 * start, so rows removed or stamped between pages do not shift the rest.
 */
#include "store/snapshot_rows.hpp"

#include <span>

#include "store/items.hpp"
#include "store/run_statement.hpp"

namespace zimbrel::core::store {

// item_id is the table's key, so a second call for the same item replaces the parent noted before.
Result<void> put_pending_parent(Connection& conn, std::int64_t item_id, const Uuid& parent_node) {
  return execute_statement(
      conn, "INSERT OR REPLACE INTO pending_parents (item_id, parent_node_id) VALUES (?1, ?2)",
      item_id, parent_node);
}

Result<void> delete_pending_parent(Connection& conn, std::int64_t item_id) {
  return execute_statement(conn, "DELETE FROM pending_parents WHERE item_id = ?1", item_id);
}

// Pass the last item_id of one page as after_id of the next: with ids 3, 7, 9 and limit 2, after 0
// gives 3 and 7, then after 7 gives 9.
Result<std::vector<PendingParent>> pending_parents_page(Connection& conn, std::int64_t after_id,
                                                        std::int64_t limit) {
  auto st = conn.prepare(
      "SELECT item_id, parent_node_id FROM pending_parents WHERE item_id > ?1 ORDER BY item_id "
      "LIMIT ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, after_id).bind(2, limit);
  std::vector<PendingParent> rows;
  for (;;) {
    auto has_row = st->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return rows;
    auto item_id = st->get<std::int64_t>(0);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    auto parent = st->get<Uuid>(1);
    if (!parent) return std::unexpected(std::move(parent.error()));
    rows.push_back({.item_id = *item_id, .parent_node_id = *parent});
  }
}

// remote_gen is not among the columns that item_content_generation watches, so stamping leaves
// local_generation alone.
Result<void> stamp_remote_gen(Connection& conn, std::int64_t item_id, std::int64_t generation) {
  return execute_statement(conn, "UPDATE items SET remote_gen = ?2 WHERE id = ?1", item_id,
                           generation);
}

// set_meta stores text, hence the CAST; a missing meta row makes the subquery NULL, which coalesce
// turns into 0.
Result<void> stamp_newest_remote_gen(Connection& conn, std::int64_t item_id) {
  return execute_statement(conn,
                           "UPDATE items SET remote_gen = coalesce((SELECT CAST(value AS INTEGER) "
                           "FROM meta WHERE key = 'remote_gen'), 0) WHERE id = ?1",
                           item_id);
}

// With generation 5, rows stamped 4 or lower are listed and those stamped 5 are not. Rows without
// a parent_id or a node_id are left out whatever their stamp.
Result<std::vector<ItemRow>> unreported_items_page(Connection& conn, const Uuid& space_id,
                                                   std::int64_t generation, std::int64_t after_id,
                                                   std::int64_t limit) {
  auto st = conn.prepare(
      with_item_columns("SELECT {} FROM items WHERE space_id = ?1 AND remote_gen < ?2 AND id > "
                        "?3 AND parent_id IS NOT NULL AND node_id IS NOT NULL ORDER BY id LIMIT "
                        "?4"));
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, space_id).bind(2, generation).bind(3, after_id).bind(4, limit);
  return collect_item_rows(*st);
}

}  // namespace zimbrel::core::store
