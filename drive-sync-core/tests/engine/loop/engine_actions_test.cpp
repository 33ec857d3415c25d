// The run loop's actions that start scans and the maintenance pass.
#include "engine/loop/engine_actions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "engine/loop/run_loop.hpp"
#include "eviction/eviction_fixture.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::engine {
namespace {

class EngineActionsTest : public core::testing::EvictionTest {
 protected:
  void SetUp() override {
    EvictionTest::SetUp();
    loop_.emplace(context_, actions_);
    start_ = clock_->now();
    clock_->advance(std::chrono::seconds(10));
  }
  void TearDown() override {
    loop_.reset();
    runtime_.reset();
  }
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_->block_on(std::move(work));
  }
  // A step as the run loop takes it: the instants it reports are kept in the loop.
  void step(boost::asio::awaitable<StepDone> work) { keep_instants(*loop_, run(std::move(work))); }
  // Full scans so far: each one takes a new scan generation.
  std::int64_t scan_gen() {
    return num(
        "SELECT coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'scan_gen'), 0)");
  }

  std::shared_ptr<EngineActions> actions_ = std::make_shared<EngineActions>();
  std::optional<RunLoop> loop_;
  std::optional<common::Runtime> runtime_{std::in_place};
  common::Clock::TimePoint start_;
};

TEST_F(EngineActionsTest, OffPathsNothingIsScanned) {
  adapter_->set_works_on_paths(false);
  step(actions_->scan_paths(context_, {{local::BatchKind::Rescan, {}}}));
  step(actions_->start_full_scan(context_));
  EXPECT_EQ(scan_gen(), 0);
  EXPECT_EQ(loop_->last_full_scan, common::Clock::TimePoint{});
  EXPECT_FALSE(take_wake(wake().upload_wake));
  EXPECT_FALSE(take_wake(wake().download_wake));
}

TEST_F(EngineActionsTest, ARescanMarkerScansTheWholeRootOnly) {
  write_file("new.txt", "x");
  write_file("other.txt", "y");
  step(actions_->scan_paths(
      context_, {{local::BatchKind::Path, path_of("new.txt")}, {local::BatchKind::Rescan, {}}}));
  EXPECT_EQ(scan_gen(), 1);
  EXPECT_EQ(num("SELECT count(*) FROM items WHERE name IN ('new.txt', 'other.txt')"), 2);
  EXPECT_EQ(loop_->last_full_scan, clock_->now());
  EXPECT_TRUE(take_wake(wake().upload_wake));
  EXPECT_TRUE(take_wake(wake().download_wake));
}

TEST_F(EngineActionsTest, ChangedPathsAreScannedOneByOne) {
  write_file("new.txt", "x");
  write_file("other.txt", "y");
  step(actions_->scan_paths(context_, {{local::BatchKind::Path, path_of("new.txt")}}));
  EXPECT_EQ(num("SELECT count(*) FROM items WHERE name = 'new.txt'"), 1);
  EXPECT_EQ(num("SELECT count(*) FROM items WHERE name = 'other.txt'"), 0);
  EXPECT_TRUE(take_wake(wake().upload_wake));
  // A job that asked for a rescan gets the whole root scanned.
  shared().rescan_requested.store(true);
  step(actions_->scan_paths(context_, {{local::BatchKind::Path, path_of("new.txt")}}));
  EXPECT_EQ(num("SELECT count(*) FROM items WHERE name = 'other.txt'"), 1);
  EXPECT_FALSE(shared().rescan_requested.load());
}

TEST_F(EngineActionsTest, ARescanRequestedDuringAFullScanGivesOneMore) {
  step(actions_->start_full_scan(context_));
  EXPECT_EQ(scan_gen(), 1);
  shared().rescan_requested.store(true);
  step(actions_->start_full_scan(context_));
  EXPECT_EQ(scan_gen(), 3);
  EXPECT_FALSE(shared().rescan_requested.load());
}

// An entry a scan leaves aside is the status's error, named with its path, as the problem line
// told of it; an entry told of before changes nothing.
TEST_F(EngineActionsTest, AnEntryAScanLeavesAsideIsTheLastErrorWithItsPath) {
  std::filesystem::create_symlink("elsewhere", path_of("link"));
  step(actions_->scan_paths(context_, {{local::BatchKind::Path, path_of("link")}}));
  ASSERT_TRUE(wake().last_error());
  EXPECT_NE(wake().last_error()->find("/link\" is not synced: it is a symbolic link"),
            std::string::npos)
      << *wake().last_error();

  ASSERT_EQ(::mkfifo(path_of("pipe").c_str(), 0644), 0);
  step(actions_->start_full_scan(context_));
  ASSERT_TRUE(wake().last_error());
  EXPECT_NE(wake().last_error()->find("/pipe\" is not synced: it is a named pipe"),
            std::string::npos)
      << *wake().last_error();

  set_last_error(wake(), std::nullopt);  // as a full pass does
  step(actions_->start_full_scan(context_));
  step(actions_->scan_paths(context_, {{local::BatchKind::Path, path_of("link")}}));
  EXPECT_EQ(wake().last_error(), std::nullopt);
}

TEST_F(EngineActionsTest, MaintenanceNotesItsStartAndTheDueDehydrateWork) {
  sql("INSERT INTO queue_dehydrate (item_id, generation, not_before) VALUES (77, 0, 0)");
  run(maintain(*loop_));
  EXPECT_EQ(loop_->last_maintenance, clock_->now());
  EXPECT_TRUE(wake().dehydrate_requested.load());
  EXPECT_EQ(wake().last_error(), std::nullopt);
  // A failing pass is reported.
  sql("INSERT INTO staged (item_id, file, size, mtime) VALUES (1, 'missing', 3, 1)");
  run(maintain(*loop_));
  ASSERT_TRUE(wake().last_error());
  EXPECT_NE(wake().last_error()->find("i/o"), std::string::npos) << *wake().last_error();
}

}  // namespace
}  // namespace zimbrel::core::engine
