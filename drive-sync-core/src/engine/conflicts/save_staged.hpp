// Keeping a staged edit (an adapter that does not work on paths keeps local content in the
// staging folder) whose space can no longer take it.
#pragma once

#include <filesystem>
#include <optional>

#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "store/staged.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Keeps the content of `staged` (whose row the caller has just deleted) of the item at
// `item_path` in the lost `space`. With a personal space that has a root item: a new Dirty file
// item under "Conflicts/<space name>/<its folders>/" there (ensure_child_folder) with a free
// conflict-copy name, owning the staged file (a new staged row: no base version, shell_has 0),
// its content upload queued, created through the adapter, and a ReadOnly conflict recorded
// (with `item_id` when the server knew the item). Otherwise the staged file is copied
// exclusively into the saved-changes folder, synced with that folder before the return, and a
// Preserved problem is pushed; the staged file is left for the staged-file maintenance. Errors:
// InvalidInput "path without a file name", "path is not valid Unicode", "folder nesting too
// deep", "no free name found", "no free name for a saved change"; Io, the adapter's, Database.
// Runs in the caller's transaction, under its lock; files made before a failure stay.
Result<void> save_staged_change(const EngineShared& engine, store::Connection& conn,
                                const store::SpaceRow& space, std::optional<std::int64_t> item_id,
                                const std::filesystem::path& item_path,
                                const store::StagedRow& staged, events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
