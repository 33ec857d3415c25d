/*
 * Reads, raises and puts back SQLite's synchronous level for durable_transaction, which calls
 * these outside its BEGIN and COMMIT and keeps the first reading for the last step.
 */
#include "store/durable_transaction.hpp"

#include <fmt/format.h>

#include "store/run_statement.hpp"

namespace zimbrel::core::store {

Result<std::int64_t> read_synchronous(Connection& conn) {
  return query_value<std::int64_t>(conn, "PRAGMA synchronous");
}

Result<void> set_synchronous_full(Connection& conn) {
  return conn.execute_batch("PRAGMA synchronous=FULL");
}

void restore_synchronous(Connection& conn, std::int64_t value) {
  (void)conn.execute_batch(fmt::format("PRAGMA synchronous={}", value));
}

}  // namespace zimbrel::core::store
