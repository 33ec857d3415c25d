#include "store/dehydrate_queue.hpp"

#include <string_view>

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kDue =
    "SELECT EXISTS(SELECT 1 FROM queue_dehydrate WHERE not_before<=?1)";

}  // namespace

Result<bool> dehydrate_due(Connection& conn, Micros now) {
  auto st = conn.prepare(kDue);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, now);
  if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
  return st->get<bool>(0);
}

}  // namespace zimbrel::core::store
