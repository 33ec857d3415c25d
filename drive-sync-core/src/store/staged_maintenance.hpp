// The statements of the staged-file maintenance. All run under the caller's lock; errors are
// Database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/staged.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

inline constexpr std::int64_t kStagedOrphanBatch = 256;
inline constexpr std::int64_t kStagedHashBatch = 64;

// The files of at most kStagedOrphanBatch staged rows whose item is gone.
Result<std::vector<std::string>> staged_orphan_files(Connection& conn);
// Deletes the same rows staged_orphan_files lists, in the same transaction.
Result<void> delete_staged_orphans(Connection& conn);
// At most kStagedHashBatch staged rows whose content hash is not yet known.
Result<std::vector<StagedRow>> staged_rows_without_hash(Connection& conn);
// True when some staged row names `file`.
Result<bool> staged_file_known(Connection& conn, std::string_view file);

}  // namespace zimbrel::core::store
