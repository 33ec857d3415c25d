#pragma once

#include <cstdint>
#include <optional>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::store {

// The item whose node id this is, if any. Runs under the caller's lock; errors are Database.
Result<std::optional<ItemRow>> item_by_node_id(Connection& conn, const Uuid& node_id);
// The id alone of that item, if any.
Result<std::optional<std::int64_t>> item_id_by_node_id(Connection& conn, const Uuid& node_id);

}  // namespace zimbrel::core::store
