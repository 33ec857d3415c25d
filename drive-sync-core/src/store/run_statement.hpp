#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "store/connection.hpp"
#include "store/statement.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// One-statement shorthands for statement functions: prepare through the cache, bind the
// arguments as ?1, ?2, ... and run. Errors are Database.

// Runs a statement that yields no rows; the number of rows it changed.
template <typename... Args>
Result<std::int64_t> run_statement(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 0;
  (st->bind(++index, args), ...);
  return st->execute();
}

// The same when the count does not matter.
template <typename... Args>
Result<void> execute_statement(Connection& conn, std::string_view sql, const Args&... args) {
  auto done = run_statement(conn, sql, args...);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// True when the query yields a row.
template <typename... Args>
Result<bool> query_has_row(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 0;
  (st->bind(++index, args), ...);
  return st->step();
}

// The first column of the row the query must yield, as T ("Query returned no rows" without).
template <typename T, typename... Args>
Result<T> query_value(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 0;
  (st->bind(++index, args), ...);
  if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
  return st->get<T>(0);
}

// The first column of every row the query yields, as T, in the query's order.
template <typename T, typename... Args>
Result<std::vector<T>> query_column(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int index = 0;
  (st->bind(++index, args), ...);
  std::vector<T> values;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return values;
    auto value = st->get<T>(0);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
}

}  // namespace zimbrel::core::store
