// Files that carry the placeholder state attribute (local/placeholder.hpp): the engine made them
// as placeholders, whose bytes were never written.
//
// The invariant: a file that holds bytes the user wrote is never left carrying the mark once the
// scan has seen it, and the bytes a placeholder never had never replace a node's content. Every
// path that records a local file's stat or identity judges a marked file by what it holds
// (local::marked_content), and acts the same way on each verdict:
//   - Untouched (nothing written into it, whatever its times): no content. It is the item's
//     placeholder, by its new stat; one that stands for no node's content is forgotten.
//   - Overwritten (every byte up to the placeholder's length written, or a placeholder of an
//     empty item written at all): wholly the user's. The mark goes, and the placeholder's mode
//     000 with it (local::unmark_users_file), and the file is an ordinary edit (or a new file),
//     which meets the server's version as any edit does.
//   - WrittenInto (bytes the placeholder made may be left among what was written): of a node with
//     content, what is there is kept as a conflict copy beside the item, unmarked, the item gets
//     its server version back and a Preserved problem names both. A file that stands for no
//     node's content (a new item, a node the server deleted) is the user's: the mark goes.
// A file arriving whole has no placeholder at all (engine/base/awaited_file.hpp); the download
// lands it from its temporary name. What the user saves at its name first is judged the same way:
// unmarked, it is wholly the user's, an edit.
// The paths: the scan's changed files (reconcile_marked_file) and new entries, a placeholder
// renamed or moved (across spaces too) found by its inode whatever was written into it
// (same_file.hpp), the pull's name clearing (through the scan of the new entry), a removal by the
// server meeting a changed placeholder, a node gone while a placeholder of it was written into,
// and, last, the content upload, which hands a marked source back here (rejudge_marked_file)
// instead of reading it.
#pragma once

#include <cstdint>

#include "engine/base/engine_shared.hpp"
#include "engine/scan/scan_context.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"

namespace zimbrel::core::engine {

// Settles `row`, a file whose entry the scan found changed (any local state but Uploading), when
// that entry is the engine's placeholder: it carries the mark and the row is a Placeholder, Dirty
// or Conflict, or the entry replaced the synced file (another inode). True when it did; false
// when the change is an edit for reconcile_changed_file, with the mark removed (a synced file
// that kept it: an empty file's placeholder is all its content).
//   Untouched: its stat is recorded and the row stays (or becomes) a Placeholder, its queued
//   content upload dropped, fetched again when its pin keeps it local. Without a node it stood
//   for nothing: the row is forgotten and the placeholder removed.
//   Overwritten, or WrittenInto without node content to keep: the mark goes; an edit.
//   WrittenInto a placeholder of node content: what is there is kept as a conflict copy beside
//   the item (in a read-only space aside, as any change there), unmarked; the item gets its
//   server version back and a Preserved problem names both.
// Runs inside the caller's BEGIN IMMEDIATE transaction, under its lock, and only collects events
// in the context's list. Errors: those of the conflict copy, the restore and the database.
Result<bool> reconcile_marked_file(ScanContext& ctx, store::Connection& conn,
                                   const store::ItemRow& row, const LocalEntry& entry);

// The content upload met the mark on the file of `item_id`: the item goes back to the scan's
// judgement now, in one transaction of its own (reconcile_marked_file, then as an edit
// reconcile_changed_file, whose upsert gives its content row a fresh key). An item that is gone,
// or whose entry is gone or no file, is left as it is. True when that settled it: the file no
// longer carries the mark (or is gone), or no content upload of the item is queued any more.
// Blocking; takes the lock; the records are delivered after the transaction.
Result<bool> rejudge_marked_file(EngineShared& engine, std::int64_t item_id);

}  // namespace zimbrel::core::engine
