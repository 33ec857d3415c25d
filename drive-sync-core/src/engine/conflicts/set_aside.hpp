#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Numbered names tried for an entry set aside: " (2)" to " (this)".
inline constexpr std::uint32_t kSetAsideNumbers = 1000;

// Renames whatever stands at `path` (below the sync root; a link is renamed, never followed)
// to the first free numbered form of its name in the same folder, so that an item can be put
// back in its place while the user's entry is kept. A name is free when nothing exists there on
// disk and, with `parent_id`, no child item has it ignoring case (read through `conn`, which
// may be null without one); the rename never replaces.
// `read_only_parent` opens the folder to 0755 for the step. Gives the new name, none when
// nothing stands at `path`. Errors: InvalidInput "no free name found", Io, Database.
Result<std::optional<std::string>> set_aside_entry(const EngineShared& engine,
                                                   store::Connection* conn,
                                                   std::optional<std::int64_t> parent_id,
                                                   const std::filesystem::path& path,
                                                   bool read_only_parent);

}  // namespace zimbrel::core::engine
