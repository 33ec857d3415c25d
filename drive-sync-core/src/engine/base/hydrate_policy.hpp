#pragma once

#include <optional>

#include "engine/base/engine_shared.hpp"
#include "policy/exclusions.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

struct PolicyHydration {
  Item item;               // with the effective pin the policy gives
  bool requested = false;  // a download was requested for it now
};

// One item of the engine's policy passes: its Item and, for a placeholder file of non-zero size
// whose effective pin is AlwaysLocal and that is not queued yet, a policy download request.
// None for an item whose space is gone or being removed, or that waits for its parent. Runs
// under the caller's lock; statement errors are returned.
Result<std::optional<PolicyHydration>> hydrate_by_policy(const api::EngineShared& shared,
                                                         Connection& conn, const ItemRow& row,
                                                         const policy::EvictionSettings& settings);

}  // namespace zimbrel::core::store
