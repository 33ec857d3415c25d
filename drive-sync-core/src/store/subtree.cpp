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

}  // namespace zimbrel::core::store
