/*
 * Finds staged rows whose item is gone and rows still lacking a hash, a bounded batch per call.
 * For orphans, staged_orphan_files has to run before delete_staged_orphans, as the file names go
 * with the rows; 300 orphans take two rounds, 256 and then 44.
 */
#include "store/staged_maintenance.hpp"

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kOrphanFiles =
    "SELECT file FROM staged WHERE item_id NOT IN (SELECT id FROM items) LIMIT 256";
// The limit sits in a subselect because SQLite accepts LIMIT directly on DELETE only when built
// with that option.
constexpr std::string_view kDeleteOrphans =
    "DELETE FROM staged WHERE item_id IN (SELECT item_id FROM staged WHERE item_id NOT IN "
    "(SELECT id FROM items) LIMIT 256)";
// Columns are in the order read_staged_row expects. Keep 64 equal to kStagedHashBatch, which this
// text does not use.
constexpr std::string_view kWithoutHash =
    "SELECT item_id, file, size, mtime, base_version, shell_has, content_hash FROM staged WHERE "
    "content_hash IS NULL LIMIT 64";
constexpr std::string_view kFileKnown = "SELECT 1 FROM staged WHERE file = ?1";

}  // namespace

Result<std::vector<std::string>> staged_orphan_files(Connection& conn) {
  auto st = conn.prepare(kOrphanFiles);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> files;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return files;
    auto file = st->get<std::string>(0);
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  }
}

Result<void> delete_staged_orphans(Connection& conn) {
  return execute_statement(conn, kDeleteOrphans);
}

Result<std::vector<StagedRow>> staged_rows_without_hash(Connection& conn) {
  auto st = conn.prepare(kWithoutHash);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<StagedRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    auto staged = read_staged_row(*st);
    if (!staged) return std::unexpected(std::move(staged.error()));
    rows.push_back(std::move(*staged));
  }
}

// Items are not consulted, so an orphan row's file counts as known until that row is deleted.
Result<bool> staged_file_known(Connection& conn, std::string_view file) {
  return query_has_row(conn, kFileKnown, file);
}

}  // namespace zimbrel::core::store
