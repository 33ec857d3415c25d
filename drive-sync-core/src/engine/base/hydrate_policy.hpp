#pragma once

#include <map>
#include <optional>

#include "engine/base/engine_shared.hpp"
#include "policy/exclusions.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/item_path.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct PolicyHydration {
  store::Item item;        // with the effective pin the policy gives
  bool requested = false;  // a download was requested for it now
};

// What the items of one page of a policy pass share, read once for the page's transaction.
struct PolicyPageCache {
  store::ItemPathCache paths;
  std::map<Uuid, std::optional<store::SpaceRow>> spaces;
};

// One item of the engine's policy passes: its Item and, for a placeholder file of non-zero size
// whose effective pin is AlwaysLocal and that is not queued yet, a policy download request.
// None for an item whose space is gone or being removed, or that waits for its parent. Runs
// under the caller's lock; statement errors are returned. With `page`, space rows and parent
// walks already read in the same transaction are taken from it.
Result<std::optional<PolicyHydration>> hydrate_by_policy(const EngineShared& shared,
                                                         store::Connection& conn,
                                                         const store::ItemRow& row,
                                                         const policy::EvictionSettings& settings,
                                                         PolicyPageCache* page = nullptr);

}  // namespace zimbrel::core::engine
