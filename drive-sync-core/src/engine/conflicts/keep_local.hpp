// Keeping a local version that cannot go to the server (its space became read-only or was
// lost): moved aside as a conflict copy, recorded, and the item given back its server version
// (restore_item.hpp).
#pragma once

#include <filesystem>
#include <optional>

#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Candidate names of a conflict copy: the base, then its numbered forms 2..this.
inline constexpr std::uint32_t kConflictCopyNumbers = 1000;

// Moves the entry at `item_path` (relative to the sync root) of `space` out of the way and
// gives the copy's path relative to the sync root; none when there is no regular file or folder
// there, or when it went to the saved-changes folder. With a personal space (find_personal_space)
// the entry goes to "<personal>/Conflicts/<space name>/<its folders>/" under its own name (a
// folder) or its conflict-copy name (a file), numbered 2..1000 when taken; without one, into the
// saved-changes folder (move_to_saved_changes) with a Preserved problem. Modes change on the
// way (move_out_of_read_only), nothing is ever replaced, every move sets the list's rescan flag
// and is fsynced before the return. Errors: InvalidInput "path without a file name", "no free
// name for a conflict copy" (the entry stays), Io for a failed move or folder, Database. Runs in
// the caller's transaction, under its lock; a move made before a failure stays.
Result<std::optional<std::filesystem::path>> keep_local_version(
    const EngineShared& engine, store::Connection& conn, const store::SpaceRow& space,
    const std::filesystem::path& item_path, events::ItemChangeList& changes);

// Writes a ReadOnly row into the conflicts history (with the item's id when the change belonged
// to an item the server knows) and pushes its Conflict record. Times come from the engine's clock.
// Database errors; caller's transaction.
Result<void> record_conflict(const EngineShared& engine, store::Connection& conn,
                             std::optional<std::int64_t> item_id,
                             const std::filesystem::path& original,
                             const std::filesystem::path& copy, events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
