/*
 * Holds an item's mode bits until they are taken, once: recording replaces an earlier mode, and
 * taking deletes the row it reads, so a second take finds none.
 */
#include "store/freed_modes.hpp"

#include "store/run_statement.hpp"

namespace zimbrel::core::store {

Result<void> record_freed_mode(Connection& conn, std::int64_t item_id, mode_t mode) {
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 is
  // stored as 0644.
  return execute_statement(conn,
                           "INSERT OR REPLACE INTO freed_modes (item_id, mode) VALUES (?1, ?2)",
                           item_id, static_cast<std::int64_t>(mode & 07777));
}

Result<std::optional<mode_t>> take_freed_mode(Connection& conn, std::int64_t item_id) {
  auto st = conn.prepare("DELETE FROM freed_modes WHERE item_id = ?1 RETURNING mode");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, item_id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<mode_t>();
  // Read before the next step, which moves the statement off this row.
  auto mode = st->get<std::int64_t>(0);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // RETURNING hands the row before the DELETE is done: step it to the end.
  if (auto done = st->step(); !done) return std::unexpected(std::move(done.error()));
  return std::optional<mode_t>(static_cast<mode_t>(*mode & 07777));
}

}  // namespace zimbrel::core::store
