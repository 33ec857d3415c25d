#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store::testing {

// A state.db at the current schema version, opened engine-side, with its lock held by the test
// for the statements under test (most take the caller's lock).
class CurrentDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
  }

  Connection& conn() {
    if (!tx_) tx_ = std::make_unique<Tx>(db_->lock());
    return tx_->connection();
  }
  // Lets the lock go, for operations that take it themselves.
  void unlock() { tx_.reset(); }

  void exec(std::string_view sql) {
    auto done = conn().execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  std::int64_t int_value(std::string_view sql) { return int_of(conn(), sql).value_or(-999); }
  std::string text_value(std::string_view sql) { return text_of(conn(), sql).value_or("?"); }

  zimbrel::testing::TempDir dir_;
  std::shared_ptr<StateDb> db_;
  std::unique_ptr<Tx> tx_;
};

}  // namespace zimbrel::core::store::testing
