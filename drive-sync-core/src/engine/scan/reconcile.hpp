// What the local scan does with an entry that has no row under its name, and with a known file
// whose size or time changed. Both run inside the caller's BEGIN IMMEDIATE transaction, under
// its lock, never commit, and only collect events in the context's list; every error is
// returned at once for the caller to roll back (disk changes already made stay).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/scan/scan_context.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"

namespace zimbrel::core::engine {

// An entry with no row of its kind under `parent_id` and `name` (its normalised name), of
// `kind`: an item the user moved or renamed (a row of the space with the entry's inode whose
// old place no longer shows it), or a new item with its creation queued. A folder's id goes
// onto `subfolders`. A row of the space with the entry's inode, parent, name and kind is the
// entry itself and is compared as found (scan_known_entry). In a read-only space a move is put
// back on disk and a new entry is kept aside as a conflict copy; nothing goes to the server.
// A placeholder a page left without its row, or a folder of only such placeholders
// (local/leftovers.hpp), gets no row and nothing queued, and a folder is not descended into; the
// page's retry takes it over or replaces it. In a writable space an unwritten placeholder (no
// data) of that kind is removed.
// Its answer says whether it only added the new item's row under `name` (Inserted), which a
// scan batch's lookups of other names survive, or did anything else.
enum class NewEntry { Inserted, Other };
Result<NewEntry> reconcile_new_entry(ScanContext& ctx, store::Connection& conn,
                                     std::int64_t parent_id, std::string_view name,
                                     store::ItemKind kind, const LocalEntry& entry,
                                     std::vector<std::int64_t>& subfolders);

// Whether `entry`, found at `name` in the folder item `parent_id` where a row of another file
// stands, is the entry of a row of the space that the user moved or renamed there: the move that
// reconcile_new_entry would take by its inode.
Result<bool> is_moved_rows_entry(ScanContext& ctx, store::Connection& conn, std::int64_t parent_id,
                                 std::string_view name, const LocalEntry& entry);

// A known file whose size or time changed: its new content is queued for upload (a pending
// download of it is dropped); in a read-only space it is kept aside as a conflict copy and the
// server's version comes back. The caller stamps the row.
Result<void> reconcile_changed_file(ScanContext& ctx, store::Connection& conn,
                                    const store::ItemRow& row, const LocalEntry& entry);

}  // namespace zimbrel::core::engine
