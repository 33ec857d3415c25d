// Removing what the server deleted: the synchronised local content of an item's subtree, never a
// local edit.
#pragma once

#include <cstdint>
#include <filesystem>

#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"
#include "values/local_stat.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Why a subtree goes: the server deleted it, or access to its space was lost. A folder the
// server deleted is removed through the adapter's delete_item, which also takes files named as
// junk by convention; one of a lost space (with an adapter on paths) goes only when empty, so
// that everything the engine does not own is left for the saved changes.
enum class SubtreeRemoval { Deleted, AccessLost };

// Children read per page while a folder is removed.
inline constexpr std::int64_t kRemovalChildPage = 512;

// Removes `folder` (below the sync root) when it is empty, with its parent writable for the step
// and given its mode back afterwards; a folder that holds anything, and every failure, is left.
void remove_empty_folder(const EngineShared& engine, const std::filesystem::path& folder);

// Whether a Placeholder or Hydrated file's entry still is what the last sync left there: its
// local size and time as stored, or for a Placeholder also the row's server size and time.
bool entry_as_synced(const store::ItemRow& row, const LocalStat& entry);

// Removes `row` (of `space`) and its subtree as the server deleted them, and answers whether it
// went (true) or stays (false). A file with local changes stays as it is. With an adapter on
// paths a Placeholder or Hydrated file whose entry no longer looks as last synced (local size
// and time; a Placeholder also by its server size and time) stays too, becomes Dirty and gets a
// content upload; a missing entry is removed. A folder the server deleted stays, untouched with
// its subtree, while it has no node and its creation is queued (made here, not sent yet). A folder
// goes only when all its children went (pages of kRemovalChildPage by id); a folder the adapter
// leaves on disk (it holds entries the engine does not know) loses its rows without a Removed
// record. Removed items go through the adapter's delete_item (a folder as `why` says) and
// delete_subtree_rows, each with a Removed record. `depth` is 0 for the first call; deeper than
// kMaxTreeDepth fails with InvalidInput "folder nesting too deep". Runs in the caller's transaction
// under its lock, adapter calls included; errors end it.
Result<bool> remove_remote_subtree(const EngineShared& engine, store::Connection& conn,
                                   const store::SpaceRow& space, const store::ItemRow& row,
                                   events::ItemChangeList& changes,
                                   SubtreeRemoval why = SubtreeRemoval::Deleted,
                                   std::uint32_t depth = 0);

}  // namespace zimbrel::core::engine
