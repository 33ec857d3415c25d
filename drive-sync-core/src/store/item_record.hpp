#pragma once

#include "policy/policy_holder.hpp"
#include "store/connection.hpp"
#include "store/core_error.hpp"
#include "store/item.hpp"

namespace zimbrel::core::store {

// The Item of a row: its path and explicit pin from the parent walk, the view of
// build_item_view, then the staged edit of an item with local changes (apply_staged_edit).
// `space_writable`: the permission of the item's space is Write. Errors of the walk and of the
// staged overlay are returned. The caller holds the lock.
Result<Item> item_record(const policy::PolicyHolder& policy, Connection& conn, const ItemRow& row,
                         bool space_writable);

}  // namespace zimbrel::core::store
