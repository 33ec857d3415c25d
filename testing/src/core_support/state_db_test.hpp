// A test fixture over a real state.db at the current schema version.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db_values.hpp"
#include "store/state_db.hpp"
#include "temp_dir.hpp"

namespace zimbrel::testing {

// A state.db at the current schema version in a fresh folder, opened engine-side, with its lock
// held by the test for the statements under test (most take the caller's lock).
class CurrentDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::store::open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(opened) << opened.error().text();
    db_ = std::move(*opened);
  }

  core::store::Connection& conn() {
    if (!tx_) tx_ = std::make_unique<core::store::Tx>(db_->lock());
    return tx_->connection();
  }
  // Lets the lock go, for operations that take it themselves.
  void unlock() { tx_.reset(); }

  void exec(std::string_view sql) { testing::exec(conn(), sql); }
  std::int64_t int_value(std::string_view sql) { return testing::int_value(conn(), sql); }
  std::string text_value(std::string_view sql) { return testing::text_value(conn(), sql); }

  TempDir dir_;
  std::shared_ptr<core::store::StateDb> db_;
  std::unique_ptr<core::store::Tx> tx_;
};

}  // namespace zimbrel::testing
