/*
 * Tells whether an item has an uncommitted eviction lease. The schema version is asked first, so a
 * database below version 5 answers false without its eviction_leases table being queried.
 */
#include "store/eviction_checks.hpp"

#include "store/schema_version.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kOpenLease =
    "SELECT EXISTS(SELECT 1 FROM eviction_leases WHERE item_id=?1 AND committed=0)";
constexpr std::int64_t kLeasesSince = 5;

}  // namespace

Result<bool> has_open_eviction_lease(Connection& conn, std::int64_t item_id) {
  auto with_leases = schema_at_least(conn, kLeasesSince);
  if (!with_leases) return std::unexpected(std::move(with_leases.error()));
  if (!*with_leases) return false;
  auto st = conn.prepare(kOpenLease);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, item_id);
  // SELECT EXISTS gives exactly one row, 0 or 1, so an item without a lease still has a row to
  // read.
  if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
  return st->get<bool>(0);
}

}  // namespace zimbrel::core::store
