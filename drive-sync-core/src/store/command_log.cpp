/*
 * Uses a database table as a queue between processes: one side appends rows, the other reads the
 * oldest and deletes them. The data version read here lets a reader notice another connection's
 * commit without querying that table. Nothing here opens a transaction, so insert with prune, and
 * select with delete, are atomic only inside the caller's.
 */
#include "store/command_log.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kInsertCommand = "INSERT INTO commands (kind, arg) VALUES (?1, ?2)";
// With a largest id of 1030 and 1024 bound, ids up to 6 go. On an empty table max(id) is NULL, so
// the comparison matches no row.
constexpr std::string_view kPruneCommands =
    "DELETE FROM commands WHERE id <= (SELECT max(id) FROM commands) - ?1";

constexpr std::string_view kSelectCommands =
    "SELECT id, kind, arg FROM commands ORDER BY id LIMIT ?1";
constexpr std::string_view kDeleteCommands = "DELETE FROM commands WHERE id <= ?1";
constexpr std::string_view kDataVersion = "PRAGMA data_version";

}  // namespace

Result<void> post_command(Connection& conn, CommandKind kind, std::optional<std::string_view> arg) {
  {
    auto st = conn.prepare(kInsertCommand);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, static_cast<std::int64_t>(kind)).bind(2, arg);
    if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
  }
  auto prune = conn.prepare(kPruneCommands);
  if (!prune) return std::unexpected(std::move(prune.error()));
  prune->bind(1, kCommandsKept);
  if (auto done = prune->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<std::vector<CommandRow>> take_commands(Connection& conn, std::int64_t limit) {
  std::vector<CommandRow> rows;
  {
    auto st = conn.prepare(kSelectCommands);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, limit);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = st->get<std::int64_t>(0);
      if (!id) return std::unexpected(std::move(id.error()));
      CommandRow command{.id = *id};
      // Another program's row of an odd type must not block every row behind it.
      if (st->storage_class(1) == StorageClass::Integer) command.kind = st->raw_int64(1);
      if (!st->is_null(2)) command.arg = std::string(st->raw_text(2));
      rows.push_back(std::move(command));
    }
  }
  // Nothing to delete, and rows.back() below needs at least one row.
  if (rows.empty()) return rows;
  auto del = conn.prepare(kDeleteCommands);
  if (!del) return std::unexpected(std::move(del.error()));
  // Rows came in id order, so the last has the largest id: after reading 4, 5 and 9 this deletes
  // everything up to 9.
  del->bind(1, rows.back().id);
  if (auto done = del->execute(); !done) return std::unexpected(std::move(done.error()));
  return rows;
}

Result<std::int64_t> peek_data_version(Connection& conn) {
  auto st = conn.prepare(kDataVersion);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
  return st->get<std::int64_t>(0);
}

Result<std::int64_t> data_version(Connection& conn) {
  auto version = peek_data_version(conn);
  // A failure overwrites the old note with none, so latest_change_stamp cannot go on stamping with
  // a version that may be out of date.
  conn.note_data_version(version ? std::optional(*version) : std::nullopt);
  return version;
}

}  // namespace zimbrel::core::store
