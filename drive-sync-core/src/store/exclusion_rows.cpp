/*
 * Saves the exclusion patterns and folders in one table and loads them back as two lists. A save
 * empties the table, then inserts patterns before folders; a load walks the rows by id and splits
 * them by kind. Because the delete comes first, a failure part way leaves the rows incomplete
 * until the caller rolls back.
 */
#include "store/exclusion_rows.hpp"

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kDeleteAll = "DELETE FROM exclusions";
// OR IGNORE skips a pair that is already there instead of failing, so a repeated value keeps its
// first place: a, b, a is stored as a, b.
constexpr std::string_view kInsertExclusion =
    "INSERT OR IGNORE INTO exclusions (kind, value) VALUES (?1, ?2)";
constexpr std::string_view kSelectExclusions = "SELECT kind, value FROM exclusions ORDER BY id";

Result<void> insert_all(Connection& conn, std::int64_t kind, std::span<const std::string> values) {
  for (const std::string& value : values) {
    if (auto done = execute_statement(conn, kInsertExclusion, kind, value); !done) return done;
  }
  return {};
}

}  // namespace

Result<void> replace_exclusion_rows(Connection& conn, std::span<const std::string> patterns,
                                    std::span<const std::string> folders) {
  if (auto done = execute_statement(conn, kDeleteAll); !done) return done;
  if (auto done = insert_all(conn, kExclusionPattern, patterns); !done) return done;
  return insert_all(conn, kExclusionFolder, folders);
}

Result<ExclusionRows> load_exclusion_rows(Connection& conn) {
  ExclusionRows out;
  auto st = conn.prepare(kSelectExclusions);
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto kind = st->get<std::int64_t>(0);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto value = st->get<std::string>(1);
    if (!value) return std::unexpected(std::move(value.error()));
    (*kind == kExclusionPattern ? out.patterns : out.folders).push_back(std::move(*value));
  }
  return out;
}

}  // namespace zimbrel::core::store
