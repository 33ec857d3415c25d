// A whole engine with its real actions and the plain folder adapter on its sync root, against the
// test drive server, and a wait that moves the engine's clock on a tick at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/sync_actions.hpp"
#include "engine_test.hpp"
#include "local/plain_folder_adapter.hpp"

namespace zimbrel::core::engine::testing {

class WholeEngineTest : public zimbrel::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    auto adapter = local::open_plain_adapter(sync_root_, 022);
    ASSERT_TRUE(adapter) << adapter.error().text();
    shared().adapter = *adapter;
    engine_actions_ = make_sync_actions();
  }
  // Another process excludes `folder` (below the sync root) in save-space mode and asks the
  // engine for a reload, as the command line does: the engine frees the folder's files.
  ::testing::AssertionResult exclude_in_save_space(const std::string& folder) {
    auto done = other_conn().execute_batch(
        "INSERT INTO exclusions (kind, value) VALUES (2, '" + folder +
        "');"
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('mode', 'save_space'),"
        "('exclusions.folder_generation', '1');"
        "INSERT INTO commands (kind, arg) VALUES (2, NULL)");
    if (!done) return ::testing::AssertionFailure() << done.error().text();
    return ::testing::AssertionSuccess();
  }
  // Waits for `ready` while the engine's clock moves on a tick at a time.
  bool ticking_until(const std::function<bool()>& ready) {
    return zimbrel::testing::eventually([&] {
      if (ready()) return true;
      clock_->advance(std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    });
  }
};

}  // namespace zimbrel::core::engine::testing
