#pragma once

#include <span>
#include <string>
#include <vector>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// `kind` of an exclusions row.
inline constexpr std::int64_t kExclusionPattern = 1;
inline constexpr std::int64_t kExclusionFolder = 2;

// Replaces every exclusions row: the patterns as kind 1, then the folders as kind 2, each
// (kind, value) pair once, in that order. Runs inside the caller's transaction under its lock;
// on failure the caller rolls back. Errors are Database.
Result<void> replace_exclusion_rows(Connection& conn, std::span<const std::string> patterns,
                                    std::span<const std::string> folders);

// What replace_exclusion_rows stored: the patterns and the folders (any kind but a pattern), each
// in the order stored.
// The caller's lock. Errors are Database.
struct ExclusionRows {
  std::vector<std::string> patterns;
  std::vector<std::string> folders;
};
Result<ExclusionRows> load_exclusion_rows(Connection& conn);

}  // namespace zimbrel::core::store
