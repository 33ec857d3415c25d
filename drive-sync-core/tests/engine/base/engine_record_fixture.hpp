// Test support: EngineContextTest's shared record at hand as `shared_`, with statements that take
// the database's lock for themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db_values.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine_context_test.hpp"

namespace zimbrel::core::testing {

class EngineRecordTest : public zimbrel::testing::EngineContextTest {
 protected:
  void SetUp() override {
    EngineContextTest::SetUp();
    shared_ = context_.shared;
  }

  // Each under the database's lock, taken for it alone: the engine code under test takes the
  // lock between them.
  void exec(std::string_view sql) { zimbrel::testing::exec(*shared_->db, sql); }
  std::int64_t int_value(std::string_view sql) {
    return zimbrel::testing::int_value(*shared_->db, sql);
  }
  std::string text_value(std::string_view sql) {
    return zimbrel::testing::text_value(*shared_->db, sql);
  }

  std::shared_ptr<engine::EngineShared> shared_;
};

}  // namespace zimbrel::core::testing
