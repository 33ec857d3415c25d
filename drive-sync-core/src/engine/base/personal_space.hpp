#pragma once

#include <vector>

#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The space that receives conflict copies of changes that cannot stay where they are: the first
// row in id order (select_spaces' order) that is personal, writable and not being removed.
// Null when the account has none; points into `spaces`.
const store::SpaceRow* find_personal_space(const std::vector<store::SpaceRow>& spaces);

// NotFound "space": the item's space row is gone.
CoreError space_not_found();

}  // namespace zimbrel::core::engine
