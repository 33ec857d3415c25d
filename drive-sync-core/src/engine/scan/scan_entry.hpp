// The comparison of one entry found on disk with its items row. Runs inside the caller's BEGIN
// IMMEDIATE transaction, under its lock; errors are returned for the caller to roll back.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/scan/scan_context.hpp"
#include "store/connection.hpp"
#include "store/scan_rows.hpp"

namespace zimbrel::core::engine {

// Decides for `entry`, found in the folder item `parent_id`: a name not in Form C is renamed on
// disk first, never over another entry (an entry holding the composed name leaves it the first
// free numbered form; when the rename fails otherwise the entry is left for this run); an
// invalid name is reported as ItemFailed; an entry without a row of its kind is reconciled as
// new or moved; a known one is compared (scan_known_entry). Folders to descend into go onto
// `subfolders`.
// An entry at a known name that is another row's entry moved there (is_moved_rows_entry) may be
// one half of a swap whose other half is met later: while the context holds entries back
// (`held`), it is left untouched, to be scanned again once every other entry has been met. The
// row of the name has then moved with its own entry, and the entry is the other row's move; or
// that row still stands there (its file deleted) and takes the entry as its content. Either way
// the order in which entries are met does not count. Another row's placeholder (a freed file)
// holds none of the row's content, so in a writable space it is that row's move and the row of
// the name is deleted, never given the placeholder.
Result<void> scan_entry(ScanContext& ctx, store::Connection& conn, std::int64_t parent_id,
                        LocalEntry entry, std::vector<std::int64_t>& subfolders);
// scan_entry of an entry whose normalised name the caller has already computed.
Result<void> scan_entry_named(ScanContext& ctx, store::Connection& conn, std::int64_t parent_id,
                              const LocalEntry& entry, std::string_view name,
                              std::vector<std::int64_t>& subfolders);

// `entry` is the entry of `row` (same kind): stamps the row; a folder gets its inode recorded
// when it changed and goes onto `subfolders`; a file whose size or time differs from what was
// recorded (by its local state) is reconciled as changed, and only a new inode is recorded
// otherwise.
Result<void> scan_known_entry(ScanContext& ctx, store::Connection& conn, const store::ScanRow& row,
                              const LocalEntry& entry, std::vector<std::int64_t>& subfolders);

}  // namespace zimbrel::core::engine
