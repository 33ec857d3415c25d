#include "store/eviction_lease.hpp"

#include <fmt/format.h>

#include "store/db_error.hpp"
#include "store/item_json.hpp"

namespace zimbrel::core::store {
namespace {

const std::string kOldestLeases =
    fmt::format("SELECT {} FROM eviction_leases ORDER BY started_at LIMIT 2", kLeaseColumns);

}  // namespace

Result<EvictionLease> map_lease_row(const Statement& st) {
  EvictionLease lease;
  auto item_id = st.get<std::int64_t>(0);
  if (!item_id) return std::unexpected(std::move(item_id.error()));
  lease.item_id = *item_id;
  auto operation = st.get<std::string>(1);
  if (!operation) return std::unexpected(std::move(operation.error()));
  lease.operation = std::move(*operation);
  auto local_generation = st.get<std::int64_t>(2);
  if (!local_generation) return std::unexpected(std::move(local_generation.error()));
  lease.local_generation = *local_generation;
  auto selection = st.get<std::optional<std::int64_t>>(3);
  if (!selection) return std::unexpected(std::move(selection.error()));
  lease.selection_generation = *selection;
  auto last_used = st.get<std::int64_t>(4);
  if (!last_used) return std::unexpected(std::move(last_used.error()));
  lease.last_used = *last_used;
  auto committed = st.get<std::int64_t>(5);
  if (!committed) return std::unexpected(std::move(committed.error()));
  lease.committed = *committed != 0;
  auto snapshot = st.get<std::string>(6);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto item = read_item_json(*snapshot);
  if (!item) {
    return fail(db_condition(
        fmt::format("conversion error from type Text at index 6: {}", item.error().detail())));
  }
  lease.item_snapshot = std::move(*item);
  return lease;
}

Result<std::vector<EvictionLease>> list_eviction_leases(Connection& conn) {
  auto st = conn.prepare(kOldestLeases);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<EvictionLease> leases;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return leases;
    auto lease = map_lease_row(*st);
    if (!lease) return std::unexpected(std::move(lease.error()));
    leases.push_back(std::move(*lease));
  }
}

}  // namespace zimbrel::core::store
