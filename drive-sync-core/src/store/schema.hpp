#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zimbrel::core::store {

// The schema version of this build, kept in state.db's user_version.
inline constexpr std::int64_t kSchemaVersion = 14;

// The migration steps: kMigrations[n - 1] brings a database from version n - 1 to n. Fixed
// forever once released: a database in the field may stand at any of them, so a change goes
// into a new step.
extern const std::array<std::string_view, kSchemaVersion> kMigrations;

}  // namespace zimbrel::core::store
