// Test support: EngineContextTest's shared record at hand as `shared_`, with statements that take
// the database's lock for themselves, since the engine code under test takes it between them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "engine/base/engine_shared.hpp"
#include "engine_context_test.hpp"
#include "store/run_statement.hpp"

namespace zimbrel::core::testing {

class EngineRecordTest : public zimbrel::testing::EngineContextTest {
 protected:
  void SetUp() override {
    EngineContextTest::SetUp();
    shared_ = context_.shared;
  }

  void exec(std::string_view sql) {
    store::Tx tx = shared_->db->lock();
    auto done = tx.execute_batch(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  // The first column of the query's row; the test fails on an error.
  template <typename T>
  T value(std::string_view sql) {
    store::Tx tx = shared_->db->lock();
    auto got = store::query_value<T>(tx.connection(), sql);
    EXPECT_TRUE(got) << sql << ": " << got.error().text();
    return got ? std::move(*got) : T{};
  }

  // Waits for `condition` with a failure bound.
  template <typename F>
  static bool eventually(F condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::shared_ptr<api::EngineShared> shared_;
};

}  // namespace zimbrel::core::testing
