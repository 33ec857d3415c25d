#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/statement.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::store {

// The columns map_lease_row reads, in its order.
inline constexpr std::string_view kLeaseColumns =
    "item_id,operation,local_generation,selection_generation,last_used,committed,item_snapshot";

// One eviction_leases row as read back.
struct EvictionLease {
  std::int64_t item_id = 0;
  std::string operation;  // the lease's unique operation id
  std::int64_t local_generation = 0;
  std::optional<std::int64_t> selection_generation;
  std::int64_t last_used = 0;
  bool committed = false;  // any non-zero INTEGER
  Item item_snapshot;      // the Item as it was when the free began (item_json.hpp)

  friend bool operator==(const EvictionLease&, const EvictionLease&) = default;
};

// Converts the current row of a statement that selected kLeaseColumns. A column of another
// storage class fails with its wrong-type error; a snapshot that does not read back fails with
// a Database error naming column 6 and TEXT and carrying the JSON reader's message.
Result<EvictionLease> map_lease_row(const Statement& st);

// The two leases that started first (open or committed), oldest first. Runs under the caller's
// lock; errors are Database, a row that does not convert included.
Result<std::vector<EvictionLease>> list_eviction_leases(Connection& conn);

// The statements of a lease's life, by its operation id. All run under the caller's lock, in
// its (durable) transaction; errors are Database unless said otherwise.

// Writes a new open lease. The snapshot is serialised first: a path that is not UTF-8 fails
// with Protocol "path contains invalid UTF-8 characters" before the statement runs.
Result<void> insert_eviction_lease(Connection& conn, const EvictionLease& lease, Micros started_at);
Result<void> delete_eviction_lease(Connection& conn, std::string_view operation);
// Fewer than two leases exist, open or committed.
Result<bool> lease_room_left(Connection& conn);
// The lease exists and is still open.
Result<bool> lease_open(Connection& conn, std::string_view operation);
// The platform's answer to an open lease: unknown 1 or 0; a committed lease is left alone.
Result<void> set_lease_unknown(Connection& conn, std::string_view operation, bool unknown);
// The result is recorded: committed 1, unknown 0.
Result<void> commit_eviction_lease(Connection& conn, std::string_view operation);

}  // namespace zimbrel::core::store
