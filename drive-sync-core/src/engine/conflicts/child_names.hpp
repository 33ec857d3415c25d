// Folders and free file names created by the engine itself below an item, as in a personal
// space's "Conflicts" folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Candidate names below an item: the name, then its numbered forms 2..this.
inline constexpr std::uint32_t kChildNameNumbers = 999;

// The folder item named exactly `name` below `parent_id`; when there is none (or a file has the
// name), a new one under the first free name of `name` and its numbered forms (the number at
// the end): no sibling has it ignoring case, and nothing exists at its place on disk. The new
// folder is Hydrated, its mkdir is queued, the adapter creates it and a Changed record is
// pushed. Errors: InvalidInput "no free name found", NotFound "item {}", the adapter's,
// Database. Runs in the caller's transaction, under its lock.
Result<std::int64_t> ensure_child_folder(const EngineShared& engine, store::Connection& conn,
                                         const store::SpaceRow& space, std::int64_t parent_id,
                                         std::string_view name, events::ItemChangeList& changes);

// The first free name below `parent_id` (as ensure_child_folder judges it) of `name` and its
// numbered forms, the number before the extension. InvalidInput "no free name found".
Result<std::string> free_child_file_name(const EngineShared& engine, store::Connection& conn,
                                         std::int64_t parent_id, std::string_view name);

}  // namespace zimbrel::core::engine
