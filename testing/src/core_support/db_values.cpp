/*
 * Runs SQL for checks in layers: first_value queries and reports a failure, int_of and text_of fix
 * the type, and int_value and text_value replace nullopt. The StateDb overloads hold a Tx while
 * they call the Connection ones, so a test that already has a Tx can pass its connection.
 */
#include "db_values.hpp"

#include <gtest/gtest.h>

#include "store/run_statement.hpp"

namespace zimbrel::testing {
namespace {

template <typename T>
std::optional<T> first_value(core::store::Connection& conn, std::string_view sql) {
  auto value = core::store::query_value<T>(conn, sql);
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().text();
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace

std::optional<std::int64_t> int_of(core::store::Connection& conn, std::string_view sql) {
  return first_value<std::int64_t>(conn, sql);
}

std::optional<std::string> text_of(core::store::Connection& conn, std::string_view sql) {
  return first_value<std::string>(conn, sql);
}

std::int64_t int_value(core::store::Connection& conn, std::string_view sql) {
  return int_of(conn, sql).value_or(0);
}

std::string text_value(core::store::Connection& conn, std::string_view sql) {
  return text_of(conn, sql).value_or("");
}

std::int64_t int_value(core::store::StateDb& db, std::string_view sql) {
  core::store::Tx tx = db.lock();
  return int_value(tx.connection(), sql);
}

std::string text_value(core::store::StateDb& db, std::string_view sql) {
  core::store::Tx tx = db.lock();
  return text_value(tx.connection(), sql);
}

// ASSERT_TRUE returns from this function only, so the caller goes on with its next line unless it
// checks for a fatal failure itself.
void exec(core::store::Connection& conn, std::string_view sql) {
  auto done = conn.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().text();
}

void exec(core::store::StateDb& db, std::string_view sql) {
  core::store::Tx tx = db.lock();
  exec(tx.connection(), sql);
}

}  // namespace zimbrel::testing
