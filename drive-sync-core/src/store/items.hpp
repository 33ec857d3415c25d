#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/statement.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::store {

// Rows of one items_page or dehydrate_candidates_page.
inline constexpr std::int64_t kItemPageSize = 1024;

// The argument of insert_item; borrows its name.
struct NewItem {
  Uuid space_id;
  std::optional<Uuid> node_id;
  std::optional<std::int64_t> parent_id;
  std::string_view name;
  ItemKind kind = ItemKind::File;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<wire::ContentHash> content_hash;
  std::optional<Uuid> version_id;
  LocalState local_state = LocalState::Placeholder;
};

// The statements over items that several subsystems run. None takes a lock or begins a
// transaction: the caller holds the StateDb lock, and runs several of them inside its own BEGIN
// IMMEDIATE transaction when they must be atomic. Errors are Database unless said otherwise.

// `sql` with "{}" replaced by ITEM_COLUMNS.
std::string with_item_columns(std::string_view sql);
// The first row of a bound statement that selected ITEM_COLUMNS; none is the "no rows" error.
Result<ItemRow> query_item_row(Statement& st);
// Every row of a bound statement that selected ITEM_COLUMNS, in order. The first failing row
// fails the whole call; no partial list.
Result<std::vector<ItemRow>> collect_item_rows(Statement& st);

// None when no row has the id.
Result<std::optional<ItemRow>> load_item(Connection& conn, std::int64_t id);
// NotFound "item {}" when no row has the id.
Result<ItemRow> require_item(Connection& conn, std::int64_t id);
// The child named exactly `name` (bytes compared), or none.
Result<std::optional<ItemRow>> find_child(Connection& conn, std::int64_t parent_id,
                                          std::string_view name);
// True when a child other than `pass_over` has `name`, ignoring case by the full Unicode
// lower-case mapping of the whole text.
Result<bool> child_name_taken(Connection& conn, std::int64_t parent_id, std::string_view name,
                              std::optional<std::int64_t> pass_over);

// The child named exactly `name` whose kind is `kind`, or none: of several rows under one name
// (a file replaced by a folder keeps its row beside the folder's) the one that fits the entry.
Result<std::optional<ItemRow>> find_child_of_kind(Connection& conn, std::int64_t parent_id,
                                                  std::string_view name, ItemKind kind);
// Names looked up (find_children_named, scan_rows.hpp), or ids stamped (mark_scanned_all), by
// one statement.
inline constexpr std::size_t kRowsPerStatement = 64;
// A row of the space whose file_id holds the inode `file_id`, or none. Inodes are unsigned
// 64-bit; the column keeps their bits as a signed value (stored_file_id), compared the same way.
Result<std::optional<ItemRow>> item_by_file_id(Connection& conn, std::uint64_t file_id,
                                               const Uuid& space_id);
// The same lookup in every space but `space_id`: an entry moved there from another space.
Result<std::optional<ItemRow>> item_by_file_id_elsewhere(Connection& conn, std::uint64_t file_id,
                                                         const Uuid& space_id);
// Whether a row of any space holds the inode `file_id`.
Result<bool> any_item_has_file_id(Connection& conn, std::uint64_t file_id);
// The ids of at most kMaxLinkedFiles file rows of any space recorded with the inode `file_id`:
// the names of one file with several hard links, in id order.
inline constexpr std::int64_t kMaxLinkedFiles = 64;
Result<std::vector<std::int64_t>> files_with_file_id(Connection& conn, std::uint64_t file_id);
// A row other than `item_id`, in any space, that holds the inode `file_id`, or none; of several,
// one that is no Placeholder first (it took the entry as its content), then the lowest id.
Result<std::optional<ItemRow>> other_item_by_file_id(Connection& conn, std::uint64_t file_id,
                                                     std::int64_t item_id);

// Keyset pages in ascending id order: pass the last (largest) id of the previous page as
// `after_id`, 0 for the first.
Result<std::vector<ItemRow>> list_children_page(Connection& conn, std::int64_t parent_id,
                                                std::int64_t after_id, std::int64_t page_size);
Result<std::vector<ItemRow>> items_page(Connection& conn, std::int64_t after_id);
// Placeholder files of non-zero size: the items a policy pass may request a download for.
Result<std::vector<ItemRow>> placeholder_files_page(Connection& conn, std::int64_t after_id);
// The space's items not in step with the server (Dirty, Uploading, Conflict, or never given
// a node), its root excepted, at most `page_size`.
Result<std::vector<ItemRow>> unsynced_items_page(Connection& conn, const Uuid& space_id,
                                                 std::int64_t after_id, std::int64_t page_size);
// Hydrated files whose last_used is before `cutoff`.
Result<std::vector<ItemRow>> dehydrate_candidates_page(Connection& conn, Micros cutoff,
                                                       std::int64_t after_id);

// Inserts a row whose id is one above both the meta item_id_high_water and the largest
// eviction_leases item_id, computed inside the single INSERT, so ids are never reused, also
// across processes. Needs schema version 7. A missing, invalid or exhausted counter fails with
// "item identity counter invalid, exhausted or reused"; a node id already present with the
// constraint error of items_node. Returns the new id.
Result<std::int64_t> insert_item(Connection& conn, const NewItem& item);

// Updates; none looks at how many rows changed. The first three also advance local_generation
// through the item_content_generation trigger.
Result<void> set_item_remote_fields(Connection& conn, std::int64_t id,
                                    std::optional<std::int64_t> parent_id, std::string_view name,
                                    std::int64_t size, std::int64_t mtime,
                                    const std::optional<wire::ContentHash>& content_hash,
                                    const std::optional<Uuid>& version_id);
Result<void> set_item_local_state(Connection& conn, std::int64_t id, LocalState state);
Result<void> set_item_local_file(Connection& conn, std::int64_t id,
                                 std::optional<std::int64_t> file_id,
                                 std::optional<std::int64_t> local_size,
                                 std::optional<std::int64_t> local_mtime);
Result<void> set_item_last_used(Connection& conn, std::int64_t id, Micros time);
// The item's own explicit pin.
Result<void> set_item_pin(Connection& conn, std::int64_t id, Pin pin);
Result<void> set_item_parent_and_name(Connection& conn, std::int64_t id, std::int64_t parent_id,
                                      std::string_view name);

// One child's id and scan stamp, as a page of them shows it.
struct ChildStamp {
  std::int64_t id = 0;
  std::int64_t scan_gen = 0;
};
// The children of `parent_id` with an id above `after_id`, in id order, at most `limit`: the
// keyset pages of list_children_page, without the rows.
Result<std::vector<ChildStamp>> list_child_stamps(Connection& conn, std::int64_t parent_id,
                                                  std::int64_t after_id, std::int64_t limit);
// The scan generation that last saw the item's entry; 0 when there is no row.
Result<std::int64_t> item_scan_gen(Connection& conn, std::int64_t id);
Result<void> mark_scanned(Connection& conn, std::int64_t id, std::int64_t generation);
// mark_scanned of every id, kRowsPerStatement ids per statement; the number of rows stamped.
Result<std::int64_t> mark_scanned_all(Connection& conn, std::span<const std::int64_t> ids,
                                      std::int64_t generation);

// An inode number as the file_id column holds it: its 64 bits read as a signed value.
inline std::int64_t stored_file_id(std::uint64_t inode) { return static_cast<std::int64_t>(inode); }
inline std::optional<std::int64_t> stored_file_id(const std::optional<std::uint64_t>& inode) {
  return inode ? std::optional<std::int64_t>(stored_file_id(*inode)) : std::nullopt;
}
// A node id already held by another row fails with the constraint error of items_node.
Result<void> set_item_node_id(Connection& conn, std::int64_t id,
                              const std::optional<Uuid>& node_id);

}  // namespace zimbrel::core::store
