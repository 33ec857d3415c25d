// The full pass end to end against the test drive server, and its failures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "engine/loop/engine_actions.hpp"
#include "engine/loop/run_loop.hpp"
#include "pull/pull_fixture.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace asio = boost::asio;

// The engine's actions, counting the scans and the pulls; `after_pull` runs after each pull.
class PassActions final : public EngineActions {
 public:
  asio::awaitable<Result<void>> pull_space(const EngineContext& context,
                                           const Uuid& space_id) override {
    auto pulled = co_await EngineActions::pull_space(context, space_id);
    pulls.push_back(space_id.to_string());
    if (after_pull) after_pull();
    co_return pulled;
  }
  asio::awaitable<StepDone> start_full_scan(const EngineContext& context) override {
    ++scans;
    co_return co_await EngineActions::start_full_scan(context);
  }

  std::function<void()> after_pull;
  std::vector<std::string> pulls;
  int scans = 0;
};

class FullPassTest : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    if (HasFatalFailure()) return;
    loop_.emplace(context_, pass_actions_);
    before_ = loop_->last_full_pass;
  }
  void TearDown() override {
    loop_.reset();
    PullTest::TearDown();
  }
  // The pass as the run loop takes it: the instants it reports are kept in the loop.
  void pass(bool scan_after) {
    keep_instants(*loop_, runtime().block_on(
                              pass_actions_->full_pass(context_, loop_->pass_retry, scan_after)));
  }
  // The pass while the clock is stepped, so the client's backoff after a failed request passes.
  void pass_stepping_time(bool scan_after) {
    std::atomic<bool> done{false};
    std::thread stepper([&] {
      while (!done.load()) {
        clock_->advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    pass(scan_after);
    done.store(true);
    stepper.join();
  }
  std::string team(const std::string& name) {
    auto space = server_.add_space(ds::SpaceKind::Team, name);
    server_.set_member(space.id, user_.id, ds::Permission::Write);
    return space.id;
  }
  // Two team spaces besides the personal one; the middle of the three in id order (the order
  // of the pulls) first.
  std::vector<std::string> three_spaces() {
    std::vector<std::string> ids{personal_, team("Design"), team("Sales")};
    std::sort(ids.begin(), ids.end());
    std::swap(ids[0], ids[1]);
    return ids;
  }
  std::size_t snippet_requests() const {
    return server_.requests("GET", "/search/index-snippets").size();
  }

  std::shared_ptr<PassActions> pass_actions_ = std::make_shared<PassActions>();
  std::optional<RunLoop> loop_;
  common::Clock::TimePoint before_;
};

TEST_F(FullPassTest, AConnectionIsSynchronisedEndToEnd) {
  server_.create_folder(root_node_, "Docs");
  const auto doc = server_.create_file(root_node_, "doc.txt", "hello");
  server_.add_index_snippet(personal_, doc.id, "a greeting");
  pass_actions_->after_pull = [this] { write("Mijn bestanden/local.txt", "mine"); };
  set_last_error(*context_.wake, "earlier");
  clock_->advance(std::chrono::seconds(5));
  pass(false);

  // Rows and a policy download for the server's file, which nothing stands for until it lands.
  auto row = item_at("Mijn bestanden/doc.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_state, store::LocalState::Placeholder);
  EXPECT_FALSE(exists("Mijn bestanden/doc.txt"));
  EXPECT_TRUE(item_at("Mijn bestanden/Docs"));
  EXPECT_EQ(
      int_value(fmt::format("SELECT priority FROM queue_download WHERE item_id = {}", row->id)), 1);
  // The space's first sync asked for a scan, which found the local file.
  EXPECT_EQ(pass_actions_->scans, 1);
  auto local = item_at("Mijn bestanden/local.txt");
  ASSERT_TRUE(local);
  EXPECT_EQ(
      int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {}", local->id)), 1);
  EXPECT_TRUE(take_wake(context_.wake->upload_wake));
  EXPECT_TRUE(take_wake(context_.wake->download_wake));
  EXPECT_EQ(snippet_requests(), 1u);
  EXPECT_GT(int_value("SELECT snippet_cursor FROM spaces"), 0);
  EXPECT_EQ(context_.wake->last_error(), std::nullopt);
  EXPECT_GT(loop_->last_full_pass, before_);

  // Synced once: the next pass without scan_after scans nothing.
  pass_actions_->after_pull = nullptr;
  pass(false);
  EXPECT_EQ(pass_actions_->scans, 1);
  pass(true);
  EXPECT_EQ(pass_actions_->scans, 2);
}

TEST_F(FullPassTest, AFailedListingEndsThePassAtOnce) {
  server_.add_fault(
      {.method = "GET", .path = "/spaces", .fault = ds::Fault::error(500, "INTERNAL", "broken")});
  clock_->advance(std::chrono::seconds(5));
  pass(true);
  EXPECT_TRUE(pass_actions_->pulls.empty());
  EXPECT_EQ(pass_actions_->scans, 0);
  EXPECT_EQ(snippet_requests(), 0u);
  EXPECT_FALSE(take_wake(context_.wake->upload_wake));
  EXPECT_FALSE(take_wake(context_.wake->download_wake));
  EXPECT_EQ(loop_->last_full_pass, before_);
  EXPECT_EQ(context_.wake->last_error(), "server: INTERNAL: broken");
}

TEST_F(FullPassTest, AFailingSpaceDoesNotStopTheOthers) {
  const std::string second = three_spaces()[0];
  server_.add_fault({.method = "GET",
                     .path = fmt::format("/spaces/{}/*", second),
                     .times = ds::kAlways,
                     .fault = ds::Fault::dropped(ds::Drop::BeforeAnswer)});
  context_.wake->offline.store(true);
  context_.wake->network_failures.store(3);
  pass_stepping_time(false);
  EXPECT_EQ(pass_actions_->pulls.size(), 3u);
  EXPECT_EQ(int_value("SELECT count(*) FROM spaces WHERE synced_once = 1"), 2);
  EXPECT_EQ(int_value(fmt::format("SELECT synced_once FROM spaces WHERE id = {}", blob(second))),
            0);
  // The listing cleared the offline state; the one network failure counts once, silently.
  EXPECT_FALSE(context_.wake->offline.load());
  EXPECT_EQ(context_.wake->network_failures.load(), 1u);
  // The snippets of the two synced spaces.
  EXPECT_EQ(snippet_requests(), 2u);
}

TEST_F(FullPassTest, ARevocationEndsThePassBeforeTheNextSpace) {
  const std::string second = three_spaces()[0];
  server_.add_fault({.method = "GET",
                     .path = fmt::format("/spaces/{}/*", second),
                     .fault = ds::Fault::error(401, "DEVICE_REVOKED", "revoked")});
  pass(true);
  EXPECT_EQ(pass_actions_->pulls.size(), 2u);
  EXPECT_TRUE(context_.wake->stopped.load());
  EXPECT_EQ(revoked_calls_.load(), 1);
  EXPECT_EQ(pass_actions_->scans, 0);
  EXPECT_EQ(snippet_requests(), 0u);
  EXPECT_EQ(loop_->last_full_pass, before_);
}

TEST_F(FullPassTest, WithoutSpacesThePassStillScansWakesAndSyncsSnippets) {
  server_.add_fault({.method = "GET", .path = "/spaces", .fault = ds::Fault::raw("[]")});
  clock_->advance(std::chrono::seconds(5));
  pass(true);
  EXPECT_TRUE(pass_actions_->pulls.empty());
  EXPECT_EQ(pass_actions_->scans, 1);
  EXPECT_TRUE(take_wake(context_.wake->upload_wake));
  EXPECT_TRUE(take_wake(context_.wake->download_wake));
  EXPECT_GT(loop_->last_full_pass, before_);
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
