// The run loop's push-event branch: each event against the actions it starts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/loop/run_loop.hpp"
#include "engine_test.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;
using zimbrel::testing::eventually;
namespace push = remote::push;

// Sends push events to a running loop one at a time and compares the actions each one starts with
// an expected list. SetUp starts the loop and skips the names recorded at start-up; after() sends
// an event, waits for the loop to turn and returns only the names added since the previous look.
// Space changes are judged against the row in the spaces table, so those tests write or delete
// that row first. Scripted results stand in for the pull and the listing where a failure is
// needed.
const Uuid kSpace = *Uuid::parse("0190a5e1-7c3b-7def-8123-456789abcdef");
// The same 16 bytes as kSpace, written as an SQL blob literal. The two must be changed together,
// or the loop would not find the row.
const std::string kSpaceBlob = "x'0190a5e17c3b7def8123456789abcdef'";

// The status is 404 whatever the code, so a caller varies the code alone.
CoreError server_error(ErrorCode code) {
  return CoreError::server(ServerError{.status = 404, .code = code, .message = "gone"});
}

class PushBranchTest : public zimbrel::testing::EngineTest {
 protected:
  // A fatal failure in the base set-up only returns from that function, so it is checked here
  // before a loop is started on a half-built fixture.
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    start_loop();
    ASSERT_TRUE(wait_idle());
    seen_ = actions_->names().size();
  }
  // Hands the loop one event and gives the actions it started.
  std::vector<std::string> after(remote::PushEvent event) {
    // Read before the event is sent. Taken afterwards, the count might already include the turn,
    // and the wait would be for one that never comes.
    const std::size_t since = turns();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(send_push(std::move(event)));
    EXPECT_TRUE(wait_turned(since));
    auto all = actions_->names();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  // Leaves exactly one row, that of kSpace, so a case can replace the row of the case before it.
  // `kind` and `synced_once` are open so that a test can write an unreadable row or a space still
  // to be fetched whole.
  void space_row(std::int64_t cursor, bool upload_block, int kind = 1, bool synced_once = true) {
    exec("DELETE FROM spaces");
    exec(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir, cursor, "
        "upload_block, synced_once) VALUES (" +
        kSpaceBlob + ", " + std::to_string(kind) +
        ", 'Team', 1, x'000102030405060708090a0b0c0d0e0f', 'Team', " + std::to_string(cursor) +
        ", " + (upload_block ? "1" : "0") + ", " + (synced_once ? "1" : "0") + ")");
    unlock();
  }
  // How many recorded names have been looked at already.
  std::size_t seen_ = 0;
};

TEST_F(PushBranchTest, ConnectionEventsAndSpaceNotices) {
  const struct {
    const char* name;
    remote::PushEvent event;
    std::vector<std::string> actions;
    bool connected;
  } cases[] = {
      {"connected", push::Connected{}, {"full_pass"}, true},
      {"added", push::Message{remote::SpaceAdded{kSpace}}, {"full_pass"}, true},
      {"removed", push::Message{remote::SpaceRemoved{kSpace}}, {"full_pass"}, true},
      {"membership",
       push::Message{remote::MembershipChanged{kSpace, wire::Permission::Read}},
       {"full_pass"},
       true},
      {"lost", push::Disconnected{}, {}, false},
      {"added while lost", push::Message{remote::SpaceAdded{kSpace}}, {"full_pass"}, false},
  };
  // The cases build on each other: the connected flag set by the first stays up through the
  // notices, and the last shows that a notice after the loss starts a pass without raising it
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after(c.event), c.actions);
    EXPECT_EQ(wake().push_connected.load(), c.connected);
    // Looks at all calls recorded so far; only the full passes have to be marked busy.
    for (const auto& call : actions_->calls())
      EXPECT_TRUE(call.busy || !call.name.starts_with("full"));
  }
  EXPECT_FALSE(wake().busy.load());
}

// While the server cannot be reached the channel tries again every few seconds, and no pull may
// run for a minute: its attempts count as failed calls, the second in a row marking the
// connection offline once. A websocket the server closed, or one it refused, counts nothing.
TEST_F(PushBranchTest, AttemptsThatCannotReachTheServerShowItOffline) {
  // Adds each comparison as 0 or 1, so the result is the number of offline problems reported.
  const auto offline_reports = [&] {
    std::size_t n = 0;
    for (const auto& p : problems()) n += p.kind == events::ProblemKind::Offline;
    return n;
  };
  // Three in a row would be enough to go offline if a plain disconnect counted as a failure.
  for (int i = 0; i < 3; ++i) (void)after(push::Disconnected{});
  EXPECT_FALSE(wake().offline.load());
  (void)after(push::Disconnected{.unreachable = true});
  EXPECT_FALSE(wake().offline.load()) << "the first failure is silent";
  EXPECT_EQ(offline_reports(), 0u);
  (void)after(push::Disconnected{.unreachable = true});
  EXPECT_TRUE(wake().offline.load());
  (void)after(push::Disconnected{.unreachable = true});
  // The third failure finds the connection offline already and adds no second report.
  EXPECT_EQ(offline_reports(), 1u);
}

// A position is compared with the cursor as unsigned: with the cursor at 5, position 6 pulls while
// 5 and 4 do nothing. A stored -1 reads as the largest value, so 5 lies behind it, and 1 << 63
// lies beyond 5 although it would be negative as a signed number. A space blocked by its quota is
// listed and pulled even at its cursor.
TEST_F(PushBranchTest, ASpaceChangePullsOnlyWhatItMust) {
  const std::string pull = "pull_space " + kSpace.to_string();
  const struct {
    const char* name;
    std::optional<std::pair<std::int64_t, bool>> row;  // cursor, upload_block
    std::uint64_t seq;
    std::vector<std::string> actions;
  } cases[] = {
      {"no row", std::nullopt, 5, {"full_pass"}},
      {"at the cursor", {{5, false}}, 5, {}},
      {"behind the cursor", {{5, false}}, 4, {}},
      {"beyond the cursor", {{5, false}}, 6, {pull, "rescan_and_wake"}},
      {"blocked by its quota",
       {{5, true}},
       5,
       {"list_and_reconcile_spaces", pull, "rescan_and_wake"}},
      {"a cursor read as unsigned", {{-1, false}}, 5, {}},
      {"a position past the signed range", {{5, false}}, 1ull << 63, {pull, "rescan_and_wake"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a row has to remove the one left by the case before.
    if (c.row) {
      space_row(c.row->first, c.row->second);
    } else {
      exec("DELETE FROM spaces");
      unlock();
    }
    EXPECT_EQ(after(push::Message{remote::SpaceChanged{kSpace, c.seq}}), c.actions);
  }
}

// A space to be fetched whole again (a job found the feed had gone past a version) ignores the
// changes found here meanwhile: once it is fetched, a full scan finds them.
TEST_F(PushBranchTest, ASpaceFetchedWholeAgainIsScannedAfter) {
  const std::string pull = "pull_space " + kSpace.to_string();
  // The row is not synced once and the event is one past the cursor, 6 against 5, so the pull runs
  // and the full scan is expected before the wake-up step.
  space_row(5, false, 1, false);
  EXPECT_EQ(after(push::Message{remote::SpaceChanged{kSpace, 6}}),
            (std::vector<std::string>{pull, "start_full_scan", "rescan_and_wake"}));
}

TEST_F(PushBranchTest, ASpaceRowThatCannotBeReadRunsAFullPass) {
  // Position 1 is behind cursor 5, so a readable row would start nothing. The full pass can only
  // come from the row that failed to load.
  space_row(5, false, 7);  // a kind no row may hold
  EXPECT_EQ(after(push::Message{remote::SpaceChanged{kSpace, 1}}),
            std::vector<std::string>{"full_pass"});
}

// The wake-up step follows the pull whether it succeeds or fails. Only a space that is gone leads
// to a new listing, and the error kept is then the listing's, not the pull's.
TEST_F(PushBranchTest, ThePullsOutcome) {
  const std::string pull = "pull_space " + kSpace.to_string();
  const struct {
    const char* name;
    Result<void> pulled;
    std::optional<CoreError> listing;
    std::vector<std::string> actions;
    std::optional<std::string> last_error;
    bool offline;
  } cases[] = {
      {"pulled", Result<void>{}, std::nullopt, {pull, "rescan_and_wake"}, std::nullopt, false},
      {"space gone",
       std::unexpected(server_error(ErrorCode::NotFound)),
       std::nullopt,
       {pull, "list_and_reconcile_spaces", "rescan_and_wake"},
       std::nullopt,
       true},
      {"space gone, listing failed",
       std::unexpected(server_error(ErrorCode::NotFound)),
       CoreError::invalid_input("listing broke"),
       {pull, "list_and_reconcile_spaces", "rescan_and_wake"},
       std::string("listing broke"),
       true},
      {"failed",
       std::unexpected(CoreError::invalid_input("pull broke")),
       std::nullopt,
       {pull, "rescan_and_wake"},
       std::string("pull broke"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    space_row(5, false);
    set_last_error(wake(), std::nullopt);
    // Starts offline with three failures counted, so that a successful pull is seen to clear both,
    // while the failures scripted here leave them as they are.
    wake().offline.store(true);
    wake().network_failures.store(3);
    actions_->script_result("pull_space", c.pulled);
    // Scripted only for the case whose listing fails.
    if (c.listing) actions_->script_spaces(std::unexpected(*c.listing));
    // Position 9 is past the cursor at 5, so each case reaches the pull.
    EXPECT_EQ(after(push::Message{remote::SpaceChanged{kSpace, 9}}), c.actions);
    // Fatal, because the text is dereferenced below.
    ASSERT_EQ(wake().last_error().has_value(), c.last_error.has_value());
    if (c.last_error) {
      // Looks for a part of the text, so words added around the message do not matter.
      EXPECT_NE(wake().last_error()->find(*c.last_error), std::string::npos);
    }
    EXPECT_EQ(wake().offline.load(), c.offline);
    // The failure count is zero exactly when the offline flag has been cleared.
    EXPECT_EQ(wake().network_failures.load() == 0, !c.offline);
  }
}

// Either event ends the loop, raises the stopped flag, calls the revocation callback once, reports
// one problem of its own kind and stores the revoked mark in meta.
TEST_F(PushBranchTest, RevocationEndsTheLoop) {
  const struct {
    const char* name;
    remote::PushEvent event;
    events::ProblemKind kind;
  } cases[] = {
      {"revoked", push::DeviceRevoked{}, events::ProblemKind::DeviceRevoked},
      {"refused", push::Unauthorized{}, events::ProblemKind::Unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(send_push(c.event));
    ASSERT_TRUE(eventually([&] { return loop_ended(); }));
    EXPECT_TRUE(wake().stopped.load());
    EXPECT_EQ(revoked_calls_.load(), 1);
    ASSERT_EQ(problems().size(), 1u);
    EXPECT_EQ(problems()[0].kind, c.kind);
    EXPECT_EQ(text_value("SELECT value FROM meta WHERE key = 'revoked'"), "1");
    unlock();
    // Again, from a fresh start.
    stop_loop();
    // Removes the stored mark, so that the next case shows its own event writing it.
    exec("DELETE FROM meta WHERE key = 'revoked'");
    unlock();
    // The recorded problems and the call count go back to zero, because each case expects exactly
    // one of both.
    sink_->clear();
    revoked_calls_ = 0;
    // The old wake still has its stopped flag set, which would end the new loop after its first
    // turn. The shutdown is replaced for the new loop as well.
    context_.wake = std::make_shared<TransferWake>();
    context_.shutdown = common::Shutdown();
    start_loop();
    ASSERT_TRUE(wait_idle());
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
