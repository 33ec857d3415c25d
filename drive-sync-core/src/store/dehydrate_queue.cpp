/*
 * Keeps the queue of items whose content is to be freed, one queue_dehydrate row per item.
 * queue_dehydrate and cancel_dehydrate write a row under a folder generation, due_dehydrate_rows
 * hands the due ones out in pages, and a row then leaves through delete_dehydrate_row or waits
 * through set_dehydrate_delay. Generations are stored as text in the settings, so parse_generation
 * stands between them and the integers compared here.
 */
#include "store/dehydrate_queue.hpp"

#include <limits>
#include <string_view>

#include "store/run_statement.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kDue =
    "SELECT EXISTS(SELECT 1 FROM queue_dehydrate WHERE not_before<=?1)";
// MIN over an empty table still yields one row, holding NULL, which is why next_dehydrate_due
// reads an optional.
constexpr std::string_view kFirstNotBefore = "SELECT MIN(not_before) FROM queue_dehydrate";
constexpr std::string_view kRowState =
    "SELECT generation,cancelled FROM queue_dehydrate WHERE item_id=?1";
constexpr std::string_view kSetDelay = "UPDATE queue_dehydrate SET not_before=?2 WHERE item_id=?1";
// A cancelled row fails the WHERE and is not counted as changed, while a row already due still
// matches and counts.
constexpr std::string_view kMakeDue =
    "UPDATE queue_dehydrate SET not_before=0 WHERE item_id=?1 AND cancelled=0";
constexpr std::string_view kDeleteRow = "DELETE FROM queue_dehydrate WHERE item_id=?1";
// The last WHERE turns a repeat under the same generation into a no-op. With a stored row of
// generation 4 and cancelled=1, queueing 4 changes nothing, so the cancellation survives; queueing
// 5 clears it and makes the row due.
constexpr std::string_view kQueue =
    "INSERT INTO queue_dehydrate(item_id,generation) VALUES(?1,?2)\n"
    "ON CONFLICT(item_id) DO UPDATE SET generation=excluded.generation,cancelled=0,not_before=0\n"
    "WHERE queue_dehydrate.generation <> excluded.generation";
// Without a generation test, unlike kQueue, so it also overrides a row queued under the same
// generation.
constexpr std::string_view kCancel =
    "INSERT INTO queue_dehydrate(item_id,generation,cancelled) VALUES(?1,?2,1)\n"
    "ON CONFLICT(item_id) DO UPDATE SET generation=excluded.generation,cancelled=1,not_before=0";
// Queue rows count whatever their not_before, so a transfer that is only put off is still pending
// work.
constexpr std::string_view kPendingWork =
    "SELECT EXISTS(SELECT 1 FROM queue_upload WHERE item_id=?1)\n"
    "OR EXISTS(SELECT 1 FROM queue_download WHERE item_id=?1)\n"
    "OR EXISTS(SELECT 1 FROM staged WHERE item_id=?1)";
// Pages by key instead of by offset, so rows deleted or delayed between two pages don't shift the
// next one. The LIMIT must stay equal to kDehydrateBatch.
constexpr std::string_view kDueRows =
    "SELECT item_id,generation,cancelled FROM queue_dehydrate\n"
    "WHERE item_id>?1 AND not_before<=?2 ORDER BY item_id LIMIT 256";

}  // namespace

std::optional<std::int64_t> parse_generation(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign; a second sign, as in "+-5", fails the digit check
  // below.
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative value so that the smallest int64 fits too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 a digit
    // 8 gives an equal bound and lands exactly on kMin, while a 9 gives the bound
    // -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // 9223372036854775808 without a minus sign reaches kMin, which has no positive counterpart to
  // negate to.
  if (value == kMin) return std::nullopt;
  return -value;
}

Result<bool> dehydrate_due(Connection& conn, Micros now) {
  return query_value<bool>(conn, kDue, now);
}

Result<std::optional<Micros>> next_dehydrate_due(Connection& conn) {
  return query_value<std::optional<Micros>>(conn, kFirstNotBefore);
}

Result<std::int64_t> folder_generation(Connection& conn) {
  auto text = read_setting(conn, kFolderGenerationKey);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return 0;
  return parse_generation(**text).value_or(0);
}

// Keeps an unusable text apart from a real zero: "0" gives 0 and "x" gives none, where
// folder_generation answers 0 to both.
Result<std::optional<std::int64_t>> folder_generation_applied(Connection& conn) {
  auto text = read_setting(conn, kFolderGenerationAppliedKey);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<std::int64_t>();
  return parse_generation(**text);
}

Result<std::optional<DehydrateRowState>> dehydrate_row_state(Connection& conn,
                                                             std::int64_t item_id) {
  auto st = conn.prepare(kRowState);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, item_id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<DehydrateRowState>();
  auto generation = st->get<std::int64_t>(0);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto cancelled = st->get<std::int64_t>(1);
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  return std::optional<DehydrateRowState>(DehydrateRowState{*generation, *cancelled != 0});
}

Result<void> set_dehydrate_delay(Connection& conn, std::int64_t item_id, Micros not_before) {
  return execute_statement(conn, kSetDelay, item_id, not_before);
}

Result<bool> make_dehydrate_row_due(Connection& conn, std::int64_t item_id) {
  auto changed = run_statement(conn, kMakeDue, item_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

Result<void> delete_dehydrate_row(Connection& conn, std::int64_t item_id) {
  return execute_statement(conn, kDeleteRow, item_id);
}

Result<void> queue_dehydrate(Connection& conn, std::int64_t item_id, std::int64_t generation) {
  return execute_statement(conn, kQueue, item_id, generation);
}

Result<void> cancel_dehydrate(Connection& conn, std::int64_t item_id, std::int64_t generation) {
  return execute_statement(conn, kCancel, item_id, generation);
}

Result<bool> has_pending_work(Connection& conn, std::int64_t item_id) {
  return query_value<bool>(conn, kPendingWork, item_id);
}

Result<std::vector<DueDehydrateRow>> due_dehydrate_rows(Connection& conn, std::int64_t after_id,
                                                        Micros now) {
  auto st = conn.prepare(kDueRows);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, after_id);
  st->bind(2, now);
  std::vector<DueDehydrateRow> rows;
  // Leaves only at the end of the rows or on an error, and an error discards the rows gathered so
  // far.
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    auto id = st->get<std::int64_t>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto generation = st->get<std::int64_t>(1);
    if (!generation) return std::unexpected(std::move(generation.error()));
    auto cancelled = st->get<std::int64_t>(2);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    rows.push_back({*id, *generation, *cancelled != 0});
  }
}

}  // namespace zimbrel::core::store
