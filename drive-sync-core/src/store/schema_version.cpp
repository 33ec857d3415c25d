#include "store/schema_version.hpp"

#include <cassert>

#include "store/schema.hpp"

namespace zimbrel::core::store {

Result<bool> schema_at_least(Connection& conn, std::int64_t since) {
  // The shortcut below answers true for any since, so a value above kSchemaVersion could get a
  // wrong yes.
  assert(since <= kSchemaVersion);
  if (conn.newest_schema_seen()) return true;
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
  auto version = st->get<std::int64_t>(0);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version >= kSchemaVersion) conn.note_newest_schema();
  return *version >= since;
}

}  // namespace zimbrel::core::store
