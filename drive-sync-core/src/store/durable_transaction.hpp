// The transactions that record an eviction lease, its result or its removal: each is on stable
// storage before the disk is changed or the lease is given up.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// The connection's "synchronous" pragma, as an integer (0 OFF .. 3 EXTRA).
Result<std::int64_t> read_synchronous(Connection& conn);
Result<void> set_synchronous_full(Connection& conn);
// Sets the pragma back to `value`; its failure is dropped.
void restore_synchronous(Connection& conn, std::int64_t value);

// fn() between "BEGIN IMMEDIATE" and "COMMIT" with "synchronous" at FULL, then the old value
// back. SQLite refuses to change the pragma inside a transaction, so it is restored after the
// COMMIT, or after the ROLLBACK of a failure. A failure to read or set the pragma is returned
// before anything began. The caller holds the lock for the whole call, so no other user of the
// connection sees the changed value.
template <typename F>
std::invoke_result_t<F&> durable_transaction(Connection& conn, F&& fn) {
  using R = std::invoke_result_t<F&>;
  auto old = read_synchronous(conn);
  if (!old) return R(std::unexpect, std::move(old.error()));
  if (auto full = set_synchronous_full(conn); !full) {
    return R(std::unexpect, std::move(full.error()));
  }
  R result = conn.immediate_transaction(std::forward<F>(fn));
  restore_synchronous(conn, *old);
  return result;
}

}  // namespace zimbrel::core::store
