/*
 * Answers status questions with read-only queries over items, the two transfer queues, the
 * eviction leases and meta. Simple values and row checks go through shared helpers, while the two
 * error lookups prepare and step their own statement, since finding no row is a normal answer
 * there.
 */
#include "store/status_queries.hpp"

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kCountItems = "SELECT count(*) FROM items";
// LIMIT 1 applies to the whole UNION ALL, not just its second half. A row with 4 attempts is
// passed over, one with 5 qualifies.
constexpr std::string_view kFirstFailedError =
    "SELECT last_error FROM queue_upload WHERE last_error IS NOT NULL AND attempts >= 5 UNION ALL "
    "SELECT last_error FROM queue_download WHERE last_error IS NOT NULL AND attempts >= 5 LIMIT 1";
// Both halves share ?1, so one bind serves them. The comparison is strict: a row whose not_before
// equals `now` no longer counts as waiting.
constexpr std::string_view kWaitingFailedError =
    "SELECT last_error FROM queue_upload WHERE last_error IS NOT NULL AND attempts >= 1 AND "
    "not_before > ?1 UNION ALL SELECT last_error FROM queue_download WHERE last_error IS NOT NULL "
    "AND attempts >= 1 AND not_before > ?1 LIMIT 1";
// EXISTS yields one row holding 0 or 1 even when the table is empty, so there is a value to read
// as bool.
constexpr std::string_view kEvictionOutcomeUnknown =
    "SELECT EXISTS(SELECT 1 FROM eviction_leases WHERE unknown=1 AND committed=0)";
constexpr std::string_view kRevokedRow = "SELECT 1 FROM meta WHERE key = 'revoked'";

}  // namespace

Result<std::uint64_t> count_items(Connection& conn) {
  return query_value<std::uint64_t>(conn, kCountItems);
}

Result<std::optional<std::string>> first_failed_error(Connection& conn) {
  auto st = conn.prepare(kFirstFailedError);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  // The text is copied out before `st` is destroyed and its statement goes back to the cache.
  return st->get<std::optional<std::string>>(0);
}

Result<std::optional<std::string>> waiting_failed_error(Connection& conn, Micros now) {
  auto st = conn.prepare(kWaitingFailedError);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, now);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return st->get<std::optional<std::string>>(0);
}

Result<bool> connection_revoked(Connection& conn) { return query_has_row(conn, kRevokedRow); }

Result<bool> eviction_outcome_unknown(Connection& conn) {
  return query_value<bool>(conn, kEvictionOutcomeUnknown);
}

}  // namespace zimbrel::core::store
