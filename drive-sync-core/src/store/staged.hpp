#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/statement.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::store {

// A staged edit: local content of an item kept in the staging folder, apart from the item's
// file in the sync root.
struct StagedRow {
  std::int64_t item_id = 0;
  std::string file;  // name inside the staging folder
  std::int64_t size = 0;
  std::int64_t mtime = 0;                         // microseconds
  std::optional<Uuid> base_version;               // none: the item's version_id
  bool shell_has = true;                          // false: only the staged file holds the content
  std::optional<wire::ContentHash> content_hash;  // none until hashed

  friend bool operator==(const StagedRow&, const StagedRow&) = default;
};

// All run under the caller's lock, inside the caller's transaction when there is one. Errors
// are Database.

// The current row of a statement that selected item_id, file, size, mtime, base_version,
// shell_has, content_hash in this order; read as load_staged reads it.
Result<StagedRow> read_staged_row(const Statement& st);

// Needs schema version 6 or later. A base_version that is not a 16-byte blob fails the read; a
// content_hash of another length than 32 reads as none.
Result<std::optional<StagedRow>> load_staged(Connection& conn, std::int64_t item_id);
// Replaces any earlier staged edit of the item.
Result<void> put_staged(Connection& conn, const StagedRow& row);
// Sets the hash only while the row still names `file` and has none: a hash computed for an
// earlier staged file never lands on a newer one, and a hash is never overwritten.
Result<void> set_staged_content_hash(Connection& conn, std::int64_t item_id,
                                     const std::string& file, const wire::ContentHash& hash);
Result<void> delete_staged(Connection& conn, std::int64_t item_id);
// Hands the staged edit of `from_item` to `to_item` (a conflict copy): shell_has becomes 0 and
// base_version NULL.
Result<void> move_staged_edit(Connection& conn, std::int64_t from_item, std::int64_t to_item);

// Shows a staged edit instead of the server values, for items with local changes only. Below
// schema version 6 the content hash is dropped (the server's does not describe local changes)
// and nothing else changes; from 6 on a staged row sets size, modified_at (clamped) and
// content_hash (none while unhashed). The schema version is read on every call.
Result<void> apply_staged_edit(Connection& conn, Item& item);

}  // namespace zimbrel::core::store
