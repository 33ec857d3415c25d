#include "store/exclusion_rows.hpp"

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kDeleteAll = "DELETE FROM exclusions";
constexpr std::string_view kInsertExclusion =
    "INSERT OR IGNORE INTO exclusions (kind, value) VALUES (?1, ?2)";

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

}  // namespace zimbrel::core::store
