/*
 * Reads and writes the two key-value tables, settings and meta, which share their shape and differ
 * only in the SQL passed to the common helpers. Reads go through the read_setting overload that
 * takes a query, and the two setters through upsert. bump_meta_counter does its own read and
 * write, because it accepts stored values that read_setting would refuse. Callers provide the
 * locking.
 */
#include "store/settings.hpp"

#include <charconv>
#include <limits>

#include "store/run_statement.hpp"
#include "store/statement.hpp"
#include "values/generic_ops.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kSelectMeta = "SELECT value FROM meta WHERE key = ?1";
constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kUpsertMeta = "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view kUpsertSetting =
    "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";
constexpr std::string_view kDeleteSetting = "DELETE FROM settings WHERE key = ?1";

Result<void> upsert(Connection& conn, std::string_view sql, std::string_view key,
                    std::string_view value) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, key).bind(2, value);
  if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

// The whole text as a decimal signed 64-bit number (one optional leading '+' or '-', then
// digits), nothing otherwise. from_chars takes a '-' but no '+'.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // from_chars would accept the '-' left over from "+-5", so a second sign is refused here.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Each test refuses a different input: ec catches text without digits and numbers beyond 64
  // bits, and ptr != end catches trailing characters, as in "12x".
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view sql,
                                                std::string_view key) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, key);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = st->get<std::string>(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key) {
  return read_setting(conn, kSelectSetting, key);
}

Result<std::optional<std::string>> read_meta(Connection& conn, std::string_view key) {
  return read_setting(conn, kSelectMeta, key);
}

// Steps without reading the column, so a row whose value is not TEXT gives true here, where
// read_setting gives an error.
Result<bool> has_setting_row(Connection& conn, std::string_view key) {
  auto st = conn.prepare(kSelectSetting);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, key);
  return st->step();
}

Result<void> set_meta(Connection& conn, std::string_view key, std::string_view value) {
  return upsert(conn, kUpsertMeta, key, value);
}

Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value) {
  return upsert(conn, kUpsertSetting, key, value);
}

Result<void> delete_setting(Connection& conn, std::string_view key) {
  return execute_statement(conn, kDeleteSetting, key);
}

Result<std::int64_t> bump_meta_counter(Connection& conn, std::string_view key) {
  // This start value stands when the row is missing, its value is NULL or its text is no number.
  std::int64_t next = 1;
  {
    // The inner scope ends the reading statement's life before the upsert is prepared.
    auto st = conn.prepare(kSelectMeta);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // Any storage class is read through its text: an INTEGER row counts as well.
    if (*row && !st->is_null(0)) {
      if (auto current = parse_decimal(st->raw_text(0))) {
        // Adding one to the largest value would be signed overflow, so the counter stops there.
        next = *current == std::numeric_limits<std::int64_t>::max() ? *current : *current + 1;
      }
    }
  }
  auto st = conn.prepare(kUpsertMeta);
  if (!st) return std::unexpected(std::move(st.error()));
  // The result is written as text whatever was stored before: an INTEGER 41 becomes the text '42'.
  st->bind(1, key).bind(2, int_to_text(next));
  if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
  return next;
}

}  // namespace zimbrel::core::store
