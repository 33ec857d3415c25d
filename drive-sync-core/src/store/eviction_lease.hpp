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

}  // namespace zimbrel::core::store
