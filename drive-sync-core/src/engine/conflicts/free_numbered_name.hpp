#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// The highest number tried for a free name.
inline constexpr std::uint32_t kLastFreeNameNumber = 1000;

// The first numbered form of the item's name (2 to kLastFreeNameNumber; the whole name numbered
// for a folder) in its folder that no other child has ignoring case and that nothing occupies on
// disk, a link included; an entry that cannot be looked at counts as there. With an adapter off
// paths only the rows decide. The item must have a parent. Errors: InvalidInput "no free name
// found", those of the parent's path, Database. The caller holds the lock.
Result<std::string> free_numbered_name(const EngineShared& engine, store::Connection& conn,
                                       const store::ItemRow& item);

// The same for an entry that has no row yet: `name` of `kind` in the folder item `parent_id`,
// every child row counted.
Result<std::string> free_numbered_name_for(const EngineShared& engine, store::Connection& conn,
                                           std::int64_t parent_id, std::string_view name,
                                           store::ItemKind kind);

}  // namespace zimbrel::core::engine
