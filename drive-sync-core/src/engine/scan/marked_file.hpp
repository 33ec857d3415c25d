// Known files the scan found changed while their entry still carries the placeholder state
// attribute (local/placeholder.hpp). A placeholder's bytes were never written: taken for content
// they would replace the server's version with zeros. Runs inside the caller's BEGIN IMMEDIATE
// transaction, under its lock, and only collects events in the context's list.
#pragma once

#include "engine/scan/scan_context.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"

namespace zimbrel::core::engine {

// Settles `row` (a Placeholder or Hydrated file whose size or time changed) when its entry is the
// engine's placeholder: the row is a Placeholder, or the entry replaced the synced file (another
// inode) and carries the mark. True when it did; false when the change is an edit for
// reconcile_changed_file.
//   A Placeholder whose entry was never made (a file arriving by its download) has none: what
//   stands at its name is the user's, kept as a conflict copy (aside in a read-only space); the
//   row keeps waiting for its download.
//   A placeholder that holds no data is no content: its stat is recorded and the row stays (or,
//   from Hydrated, becomes) a Placeholder, fetched again when its pin keeps it local.
//   One that holds data was written into: what is there is kept as a conflict copy beside the
//   item (in a read-only space aside, as any change there), unmarked; the item gets its server
//   version back, and a Preserved problem names both.
//   The mark on the user's own content (a synced file that kept it, an empty file's placeholder,
//   which is all its content) is removed, so that the upload reads the file, and the change is an
//   edit.
// Errors: those of the conflict copy, the restore and the database.
Result<bool> reconcile_marked_file(ScanContext& ctx, store::Connection& conn,
                                   const store::ItemRow& row, const LocalEntry& entry);

}  // namespace zimbrel::core::engine
