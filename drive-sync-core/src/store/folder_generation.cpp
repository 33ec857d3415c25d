/*
 * Reads the two folder-selection generations from the settings, and reads or cancels an item's
 * queue_dehydrate row. Both generations are stored as decimal text and go through read_generation,
 * but a missing one becomes 0 for the current generation and none for the applied one. A caller
 * can thus tell "nothing applied yet" from "generation 0 applied".
 */
#include "store/folder_generation.hpp"

#include <string_view>

#include "store/settings.hpp"
#include "store/statement.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kSelectDehydrateRow =
    "SELECT generation,cancelled FROM queue_dehydrate WHERE item_id=?1";
// No earlier row is needed: without one, a row is inserted already cancelled. An existing row
// takes the given generation even when its own is higher, as the two are not compared.
constexpr std::string_view kCancelDehydrate =
    "INSERT INTO queue_dehydrate(item_id,generation,cancelled) VALUES(?1,?2,1)\n"
    "ON CONFLICT(item_id) DO UPDATE SET generation=excluded.generation,cancelled=1";

Result<std::optional<std::int64_t>> read_generation(Connection& conn, std::string_view key) {
  auto text = read_setting(conn, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::int64_t>();
  // Text that is not a number gives none, not an error, so callers see it just as they see a
  // missing setting.
  return parse_decimal_i64(**text);
}

}  // namespace

Result<std::int64_t> folder_generation(Connection& conn) {
  auto value = read_generation(conn, "exclusions.folder_generation");
  if (!value) return std::unexpected(value.error());
  return value->value_or(0);
}

Result<std::optional<std::int64_t>> folder_generation_applied(Connection& conn) {
  return read_generation(conn, "exclusions.folder_generation_applied");
}

Result<std::optional<DehydrateRowState>> dehydrate_row_state(Connection& conn,
                                                             std::int64_t item_id) {
  auto st = conn.prepare(kSelectDehydrateRow);
  if (!st) return std::unexpected(st.error());
  st->bind(1, item_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<DehydrateRowState>();
  auto generation = st->get<std::int64_t>(0);
  if (!generation) return std::unexpected(generation.error());
  auto cancelled = st->get<std::int64_t>(1);
  if (!cancelled) return std::unexpected(cancelled.error());
  // Any non-zero value counts as cancelled, though cancel_dehydrate itself writes 1.
  return DehydrateRowState{.generation = *generation, .cancelled = *cancelled != 0};
}

Result<void> cancel_dehydrate(Connection& conn, std::int64_t item_id, std::int64_t generation) {
  auto st = conn.prepare(kCancelDehydrate);
  if (!st) return std::unexpected(st.error());
  st->bind(1, item_id).bind(2, generation);
  if (auto done = st->execute(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace zimbrel::core::store
