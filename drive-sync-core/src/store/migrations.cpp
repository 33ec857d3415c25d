/*
 * Upgrades the database schema by running the SQL steps that its stored user_version shows are
 * still to come. The version is read once, checked against the length of the step list, and then
 * raised by one with each step. Reaching the newest version makes a further call do nothing.
 */
#include "store/migrations.hpp"

#include <fmt/format.h>

#include "store/schema.hpp"

namespace zimbrel::core::store {

Result<std::int64_t> read_schema_version(Connection& conn) {
  auto st = conn.prepare("PRAGMA user_version");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
  auto version = st->get<std::int64_t>(0);
  if (!version) return version;
  if (*version < 0) return fail(CoreError::invalid_input("negative schema version"));
  return version;
}

Result<void> run_migrations(Connection& conn, std::span<const std::string_view> steps) {
  auto current = read_schema_version(conn);
  if (!current) return std::unexpected(std::move(current.error()));
  const auto newest = static_cast<std::int64_t>(steps.size());
  if (*current > newest) {
    return fail(CoreError::invalid_input(
        fmt::format("database schema {} is newer than this build ({})", *current, newest)));
  }
  // A database at version 5 with seven steps runs steps[5] and then steps[6], ending at 7; a new
  // SQLite file reports 0 and so starts at steps[0].
  for (std::int64_t next = *current + 1; next <= newest; ++next) {
    // The step and its version number commit together, so a failure leaves the database at
    // the previous version rather than half-way into this one.
    auto done = conn.immediate_transaction([&]() -> Result<void> {
      if (auto r = conn.execute_batch(steps[next - 1]); !r) return r;
      return conn.execute_batch(fmt::format("PRAGMA user_version={}", next));
    });
    if (!done) return done;
  }
  return {};
}

Result<void> migrate_state_db(Connection& conn) { return run_migrations(conn, kMigrations); }

}  // namespace zimbrel::core::store
