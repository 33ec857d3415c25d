#pragma once

#include "policy/exclusions.hpp"
#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api {

// Stores `set` as the connection's exclusions, inside the caller's open transaction under its
// lock. Every entry is checked before anything changes: at most 1024 in all (InvalidInput "at
// most 1024 exclusion entries"), each at most 1024 bytes and not blank (InvalidInput "exclusion
// entries must be 1..=1024 bytes"). Patterns are stored trimmed of white space, folders also of
// '/' at both ends. When the stored folder list differs from the one before (count or any text
// at any position), the folder selection generation is raised; at its largest value that fails
// with InvalidInput "folder selection generation exhausted". `max_size` is set, or removed when
// none. On failure the caller rolls back.
Result<void> store_exclusion_set(store::Connection& conn, const policy::ExclusionSet& set);

}  // namespace zimbrel::core::api
