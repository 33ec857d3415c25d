// Test support: the shared record of one engine over a real state.db, with one fake clock and
// one fake random source behind its scheduler and its RemoteClient (which never sends).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "engine/base/engine_shared.hpp"
#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "remote/client.hpp"
#include "remote/server_url.hpp"
#include "scheduler/scheduler.hpp"
#include "store/run_statement.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::testing {

class EngineRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(db) << db.error().text();
    shared_->db = std::move(*db);
    shared_->connection_id.bytes.fill(0xC1);
    shared_->scheduler = scheduler::make_scheduler(scheduler::make_transfer_slot_pools(),
                                                   shared_->connection_id, clock_);
    auto url = remote::normalize_server_url("http://127.0.0.1:9");
    ASSERT_TRUE(url);
    auto client = remote::build_remote_client(*url, std::nullopt, remote::RemoteClientConfig{},
                                              {.clock = clock_, .random = random_});
    ASSERT_TRUE(client) << client.error().text();
    shared_->remote = std::move(*client);
    shared_->activity = std::make_unique<store::ActivityTracker>(
        shared_->db, [clock = clock_] { return clock->now(); });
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

  zimbrel::testing::TempDir dir_;
  std::shared_ptr<zimbrel::testing::FakeClock> clock_ =
      std::make_shared<zimbrel::testing::FakeClock>();
  std::shared_ptr<zimbrel::testing::FakeRandom> random_ =
      std::make_shared<zimbrel::testing::FakeRandom>();
  std::shared_ptr<api::EngineShared> shared_ = std::make_shared<api::EngineShared>();
};

}  // namespace zimbrel::core::testing
