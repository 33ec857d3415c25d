/*
 * Keeps one birth time per item together with the inode it was read for, and returns it only to a
 * caller that names the same inode.
 */
#include "store/folder_births.hpp"

#include "store/run_statement.hpp"

namespace zimbrel::core::store {

Result<void> record_folder_birth(Connection& conn, std::int64_t item_id,
                                 std::optional<std::int64_t> file_id,
                                 std::optional<std::int64_t> birth) {
  if (!file_id || !birth) return {};
  // A change in either value replaces both. With inode 7 and birth 100 stored, the same pair
  // writes nothing, while 8 and 100 rewrites the row.
  return execute_statement(
      conn,
      "INSERT INTO folder_births (item_id, file_id, birth) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (item_id) DO UPDATE SET file_id = excluded.file_id, birth "
      "= excluded.birth WHERE file_id != excluded.file_id OR birth != "
      "excluded.birth",
      item_id, *file_id, *birth);
}

Result<std::optional<std::int64_t>> folder_birth(Connection& conn, std::int64_t item_id,
                                                 std::int64_t file_id) {
  auto births = query_column<std::int64_t>(
      conn, "SELECT birth FROM folder_births WHERE item_id = ?1 AND file_id = ?2", item_id,
      file_id);
  if (!births) return std::unexpected(std::move(births.error()));
  // The upsert's conflict target makes item_id unique, so there is at most one birth to return.
  if (births->empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(births->front());
}

}  // namespace zimbrel::core::store
