#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/conflict_kind.hpp"
#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::store {

// Conflicts kept: rows whose id is greater than the largest id minus this.
inline constexpr std::int64_t kConflictsKept = 1000;

// Records one conflict copy and returns its row id; then prunes the log to the newest
// kConflictsKept rows. Paths are relative to the sync root; bytes that are not UTF-8 are
// stored as U+FFFD. Runs inside the caller's transaction under its lock: on failure nothing
// is undone here, the caller rolls back.
Result<std::int64_t> log_conflict(Connection& conn, std::optional<std::int64_t> item_id,
                                  ConflictKind kind, const std::filesystem::path& original_path,
                                  const std::filesystem::path& copy_path, Micros created_at);

// The copy path of the newest conflict logged for `item_id` whose original was at
// `original_path`; none when the log holds none. Paths are relative to the sync root.
Result<std::optional<std::filesystem::path>> newest_conflict_copy(
    Connection& conn, std::int64_t item_id, const std::filesystem::path& original_path);

// One row of the log as stored.
struct ConflictLogRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> item_id;
  ConflictKind kind = ConflictKind::EditEdit;
  std::string original_path;
  std::string copy_path;
  std::int64_t created_at = 0;
};
// The newest `limit` unresolved rows, newest first. A kind this build does not know fails the
// read (out of range) rather than being shown as another.
Result<std::vector<ConflictLogRow>> unresolved_conflicts(Connection& conn, std::int64_t limit);

}  // namespace zimbrel::core::store
