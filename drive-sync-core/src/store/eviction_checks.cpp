#include "store/eviction_checks.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kUserVersion = "PRAGMA user_version";
constexpr std::string_view kOpenLease =
    "SELECT EXISTS(SELECT 1 FROM eviction_leases WHERE item_id=?1 AND committed=0)";
constexpr std::int64_t kLeasesSince = 5;

}  // namespace

Result<bool> has_open_eviction_lease(Connection& conn, std::int64_t item_id) {
  {
    auto st = conn.prepare(kUserVersion);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
    auto version = st->get<std::int64_t>(0);
    if (!version) return std::unexpected(std::move(version.error()));
    if (*version < kLeasesSince) return false;
  }
  auto st = conn.prepare(kOpenLease);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, item_id);
  if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
  return st->get<bool>(0);
}

}  // namespace zimbrel::core::store
