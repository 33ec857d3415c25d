// Items whose entry is gone from disk: deleted on the server through a queued delete, or put
// back from the server's version where the space is read-only or a download is still pending.
// Everything runs inside the caller's BEGIN IMMEDIATE transaction, under its lock; errors are
// returned for the caller to roll back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/scan/scan_context.hpp"
#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::engine {

// Levels below a restored item that restore_subtree still descends.
inline constexpr std::uint32_t kMaxRestoreDepth = 512;

// Looks at the row's path again (a regular file or a folder there: nothing happens; a link, any
// other type or nothing counts as gone). Then in a read-only space, or with a download pending
// in the subtree, the server's version is put back (an item the server never knew is only
// forgotten); otherwise the subtree's rows go with their queued work and unfinished transfers,
// and the top item alone gets a queued delete (when the server knows it), a finished deletion
// in the activity journal and a Removed event. A subtree holding online-only files whose entry
// stands elsewhere under the root keeps its rows; found in another space's folder, the entry is
// renamed back to its place when that can take it, and the folder it moved out of this space
// with, left empty there and no item's, is removed; any other folder there stays.
Result<void> handle_vanished_item(ScanContext& ctx, store::Connection& conn,
                                  const store::ItemRow& row);

// For a writable space: `row`'s entry is gone and another row's entry was moved to its path,
// so the row is deleted as a vanished one is (delete queued, journalled, Removed), whatever
// stands there now, and true. False, with nothing done, where a vanished row would not be
// deleted: its file was never made or a version of it is still to come, or its freed file
// stands elsewhere under the root.
Result<bool> delete_displaced_item(ScanContext& ctx, store::Connection& conn,
                                   const store::ItemRow& row);

// Where the freed file of the placeholder row `row` stands now, moved by the user to another
// name in this space, when it does not stand at the row's path; none otherwise (also for any
// row that is no placeholder file). Reads folders under the lock.
Result<std::optional<std::filesystem::path>> freed_file_moved_within_space(
    ScanContext& ctx, store::Connection& conn, const store::ItemRow& row);

// Puts `row` and the server-known part of its subtree back on disk (restore_item), forgetting
// the local-only children; `depth` is 0 for the top call, and deeper than kMaxRestoreDepth
// fails with InvalidInput "folder nesting too deep". Whatever stands at an item's path that
// cannot be its entry (a link, a special file, or a folder for a file and the reverse) is first
// renamed aside to a free numbered name, never replacing anything, and kept.
Result<void> restore_subtree(const EngineShared& engine, store::Connection& conn,
                             const store::SpaceRow& space, const store::ItemRow& row,
                             events::ItemChangeList& changes, std::uint32_t depth);

// restore_subtree of a row the server knows; the rows of one it never knew are forgotten.
Result<void> restore_or_forget_subtree(const EngineShared& engine, store::Connection& conn,
                                       const store::SpaceRow& space, const store::ItemRow& row,
                                       events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
