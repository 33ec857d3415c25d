#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/statement.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::store {

enum class ItemKind : std::uint8_t { Folder = 0, File = 1 };
enum class LocalState : std::uint8_t {
  Placeholder = 0,
  Hydrated = 1,
  Dirty = 2,
  Uploading = 3,
  Conflict = 4,
};
enum class Pin : std::uint8_t { Inherit = 0, AlwaysLocal = 1, OnlineOnly = 2 };

// True while local content waits to be sent: the item shows local values instead of the
// server's.
inline bool has_local_changes(LocalState s) {
  return s == LocalState::Dirty || s == LocalState::Uploading || s == LocalState::Conflict;
}

// The column list of every statement that selects whole item rows, in ItemRow's order.
inline constexpr std::string_view ITEM_COLUMNS =
    "id, space_id, node_id, parent_id, name, kind, size, mtime, content_hash, version_id, "
    "local_state, pin, file_id, local_size, local_mtime, last_used";

// One items row exactly as stored (scan_gen, remote_gen and local_generation left out).
struct ItemRow {
  std::int64_t id = 0;
  Uuid space_id;
  std::optional<Uuid> node_id;            // none until committed to the server
  std::optional<std::int64_t> parent_id;  // none for a space's root folder
  std::string name;                       // valid UTF-8; a root folder's name may hold "/"
  ItemKind kind = ItemKind::Folder;
  std::int64_t size = 0;                          // server size, bytes
  std::int64_t mtime = 0;                         // server modification time, microseconds
  std::optional<wire::ContentHash> content_hash;  // a stored blob of another length reads as none
  std::optional<Uuid> version_id;
  LocalState local_state = LocalState::Placeholder;
  Pin pin = Pin::Inherit;  // the item's own explicit pin
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime;
  std::int64_t last_used = 0;

  friend bool operator==(const ItemRow&, const ItemRow&) = default;
};

// The item as the rest of the system sees it: a snapshot, not kept in step with the database.
// Field order is also the order of its JSON form (item_json.hpp).
struct Item {
  std::int64_t id = 0;
  std::optional<Uuid> node_id;
  Uuid space_id;
  std::optional<std::int64_t> parent_id;
  std::string name;
  ItemKind kind = ItemKind::Folder;
  std::uint64_t size = 0;
  Micros modified_at = 0;  // always within MIN_MICROS..MAX_MICROS
  std::optional<wire::ContentHash> content_hash;
  std::optional<Uuid> version_id;
  LocalState local_state = LocalState::Placeholder;
  Pin pin = Pin::Inherit;
  Pin effective_pin = Pin::AlwaysLocal;  // never Inherit
  bool read_only = false;
  std::filesystem::path path;  // relative to the sync root; a root folder's own name

  friend bool operator==(const Item&, const Item&) = default;
};

// Converts the current row of a statement that selected ITEM_COLUMNS in their order. The first
// bad column fails the row with a Database error naming its index: a missing column, a wrong
// storage class, a UUID blob that is not 16 bytes, text that is not UTF-8, and a kind,
// local_state or pin out of range (compared unsigned, so -1 is out of range too).
Result<ItemRow> map_item_row(const Statement& st);

}  // namespace zimbrel::core::store
