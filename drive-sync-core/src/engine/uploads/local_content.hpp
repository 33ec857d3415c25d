// Where an item's local content is on this device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Whether the entry at `path` (absolute, below the sync root) is the item's own: a regular file
// or folder whose inode is the item's file_id. Every failure, and an item without file_id,
// answers false.
bool local_entry_is_item(const EngineShared& engine, store::Connection& conn,
                         const std::filesystem::path& path, std::int64_t item_id);

// The absolute path of the item's content: its staged file when it has a staged edit, else its
// entry in the sync root when the adapter works on paths, else none. A staged file name that is
// not one plain component gives none. Errors of the item's path and Database.
Result<std::optional<std::filesystem::path>> local_content_path(const EngineShared& engine,
                                                                store::Connection& conn,
                                                                std::int64_t item_id);

}  // namespace zimbrel::core::engine
