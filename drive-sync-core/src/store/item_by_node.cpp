/*
 * Looks up an item by its node id, either as the whole row or as its id alone; both take the first
 * match, give an empty optional when there is none, and keep errors for a failed statement or an
 * unreadable column.
 */
#include "store/item_by_node.hpp"

#include "store/items.hpp"

namespace zimbrel::core::store {

Result<std::optional<ItemRow>> item_by_node_id(Connection& conn, const Uuid& node_id) {
  auto st = conn.prepare(with_item_columns("SELECT {} FROM items WHERE node_id = ?1"));
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, node_id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<ItemRow>();
  auto item = map_item_row(*st);
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<ItemRow>(std::move(*item));
}

// Reads a single column, so a malformed value elsewhere in the row cannot fail it as it would fail
// map_item_row.
Result<std::optional<std::int64_t>> item_id_by_node_id(Connection& conn, const Uuid& node_id) {
  auto st = conn.prepare("SELECT id FROM items WHERE node_id = ?1");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, node_id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  auto id = st->get<std::int64_t>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::int64_t>(*id);
}

}  // namespace zimbrel::core::store
