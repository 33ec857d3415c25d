#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/state_db.hpp"
#include "store/statement.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/space_types.hpp"

namespace zimbrel::core::store {

// The columns of every statement that selects whole spaces rows, in SpaceRow's order.
inline constexpr std::string_view SPACE_COLUMNS =
    "id, kind, name, permission, root_node_id, root_item_id, local_dir, cursor, synced_once, "
    "snippet_cursor, quota_limit, quota_used, upload_block, removing";

// One row of the spaces table: a space the connection synchronises.
struct SpaceRow {
  Uuid id;
  wire::SpaceKind kind = wire::SpaceKind::Personal;  // stored 0, 1 or 2; never Other
  std::string name;
  wire::Permission permission = wire::Permission::Read;  // Write only for a stored 1
  Uuid root_node_id;
  std::optional<std::int64_t> root_item_id;  // none until the root's items row exists
  std::string local_dir;                     // relative to the sync root
  std::int64_t cursor = 0;                   // last change-feed sequence fully applied
  bool synced_once = false;                  // the first full snapshot has been applied
  std::int64_t snippet_cursor = 0;
  std::optional<std::int64_t> quota_limit;
  std::int64_t quota_used = 0;
  bool upload_block = false;  // true only for a stored 1: the space is full
  bool removing = false;      // the account lost the space; local cleanup pending

  friend bool operator==(const SpaceRow&, const SpaceRow&) = default;
};

// The current row of a statement that selected SPACE_COLUMNS in their order. `kind` is read
// first; the first column that fails ends the conversion with a Database error naming it.
Result<SpaceRow> map_space_row(const Statement& st);

// These run on the caller's connection under its lock, inside its transaction when there is
// one, and never begin one. Every failure is a Database error.

// None when the space has no row.
Result<std::optional<SpaceRow>> load_space(Connection& conn, const Uuid& id);
// Every row, by ascending id bytes; one row that fails to convert fails the whole listing.
Result<std::vector<SpaceRow>> select_spaces(Connection& conn);
// Sets one numeric column of a space's row; a missing row is no error. Only the columns
// "cursor", "synced_once", "snippet_cursor", "upload_block", "removing" and "root_item_id" are
// accepted, as the name goes into the statement's text.
Result<void> set_space_column(Connection& conn, std::string_view column, const Uuid& id,
                              std::int64_t value);

// Clears the space's "synced_once": its next pull fetches it whole again, as a snapshot. The
// way out when the feed has gone past a change this device could not apply where it stood.
Result<void> fetch_space_again(Connection& conn, const Uuid& id);

// Writes what the server tells of a space: its name, permission and quota (limit none: NULL).
// A missing row is no error.
Result<void> update_space_row(Connection& conn, const Uuid& id, std::string_view name,
                              wire::Permission permission, std::optional<std::int64_t> quota_limit,
                              std::int64_t quota_used);

// Gives the space's row the name `name`; whether the name changed (a missing row: false).
Result<bool> rename_space_row(Connection& conn, const Uuid& id, std::string_view name);

// The first row of a space the server lists; cursor, synced_once, snippet_cursor, upload_block
// and removing take the schema's defaults (0), root_item_id is NULL until the root item exists.
struct NewSpace {
  Uuid id;
  wire::SpaceKind kind = wire::SpaceKind::Personal;
  std::string_view name;
  wire::Permission permission = wire::Permission::Read;
  Uuid root_node_id;
  std::string_view local_dir;
  std::optional<std::int64_t> quota_limit;
  std::int64_t quota_used = 0;
};
// A row of that id already present fails with the primary key's constraint error.
Result<void> insert_space_row(Connection& conn, const NewSpace& space);
// A missing row is no error.
Result<void> delete_space_row(Connection& conn, const Uuid& id);

// Every row (select_spaces), read under the StateDb's lock, which is released before return.
Result<std::vector<SpaceRow>> list_local_spaces(StateDb& db);

}  // namespace zimbrel::core::store
