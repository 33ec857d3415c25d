#include "db_values.hpp"

#include <gtest/gtest.h>

namespace zimbrel::testing {
namespace {

template <typename T>
std::optional<T> first_value(core::store::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().text();
    return std::nullopt;
  }
  auto row = st->step_row();
  auto value = row ? st->get<T>(0) : core::Result<T>(std::unexpect, row.error());
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().text();
    return std::nullopt;
  }
  return *value;
}

}  // namespace

std::optional<std::int64_t> int_of(core::store::Connection& conn, std::string_view sql) {
  return first_value<std::int64_t>(conn, sql);
}

std::optional<std::string> text_of(core::store::Connection& conn, std::string_view sql) {
  return first_value<std::string>(conn, sql);
}

}  // namespace zimbrel::testing
