// The push channel against the test drive server's websocket, an independent implementation.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "drive_server_client.hpp"
#include "push_test_support.hpp"
#include "remote/push_channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::core::test {
namespace {

using namespace zimbrel::core::remote;
using namespace std::chrono_literals;
namespace ds = zimbrel::testing::drive_server;
using zimbrel::testing::FakeClock;
using zimbrel::testing::FakeRandom;

// Runs run_push_channel on runtime_ while the test thread changes things on the server and reads
// the queued events. The order of the members matters: user_, device_ and personal_ are
// initialised from calls on server_, so server_ must stay above them.
class PushOnServer : public ::testing::Test {
 protected:
  // May be called again within one test once the earlier channel has ended: client_, rx_ and task_
  // are replaced. shutdown_ is not, so a start after stop() would run under a shutdown that has
  // already fired. The sender moves into the channel's coroutine and the test keeps none.
  void start(const std::string& token) {
    client_ = client_of(server_, token, {.clock = clock_, .random = random_});
    auto [tx, rx] = common::make_channel<PushEvent>(64);
    rx_.emplace(std::move(rx));
    task_ = common::spawn(runtime_.executor(), run_push_channel(client_, std::move(tx), shutdown_));
  }

  std::optional<PushEvent> next() { return next_event(runtime_, *rx_); }

  bool ended() { return ended_within_guard(runtime_, task_); }

  void stop() {
    shutdown_.fire();
    EXPECT_TRUE(ended());
  }

  // The server's log covers every connection of the test so far, so a test with several
  // connections gets the events of the earlier ones too.
  std::vector<ds::WsEvent> client_did(ds::WsEvent::Kind kind) const {
    std::vector<ds::WsEvent> out;
    for (const auto& e : server_.ws_events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  ds::DriveServer server_{ds::Options{.ws_ping_interval = 0ms}};
  ds::UserInfo user_ = server_.add_user("ann@example.com", "pw");
  ds::DeviceInfo device_ = server_.add_device(user_.id);
  Uuid personal_ = *Uuid::parse(user_.personal_space_id);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRandom> random_ = std::make_shared<FakeRandom>();
  common::Runtime runtime_;
  common::Shutdown shutdown_;
  std::shared_ptr<RemoteClient> client_;
  std::optional<common::Receiver<PushEvent>> rx_;
  common::JoinHandle task_;
};

TEST_F(PushOnServer, ConnectsAndPassesOnWhatChangesInTheSpaces) {
  start(device_.token);
  // Connected is awaited before anything is changed, so that the notices below have a connection
  // to arrive on.
  ASSERT_EQ(next(), PushEvent(push::Connected{}));

  const auto root = server_.space(user_.personal_space_id)->root_node_id;
  server_.create_folder(root, "d");
  // Read after the folder was created, so it is the number the change itself produced and the one
  // the notice must carry.
  const auto seq = server_.space(user_.personal_space_id)->changelog_seq;
  EXPECT_EQ(next(), PushEvent(push::Message{SpaceChanged{personal_, seq}}));

  const auto team = server_.add_space(ds::SpaceKind::Team, "Team");
  const Uuid team_id = *Uuid::parse(team.id);
  // The first set_member makes the user a member and gives SpaceAdded, the second only changes the
  // permission and gives MembershipChanged with the new value, Read. Creating the team space gives
  // the user no event, as the expectations below show.
  server_.set_member(team.id, user_.id, ds::Permission::Write);
  server_.set_member(team.id, user_.id, ds::Permission::Read);
  server_.remove_member(team.id, user_.id);
  EXPECT_EQ(next(), PushEvent(push::Message{SpaceAdded{team_id}}));
  EXPECT_EQ(next(), PushEvent(push::Message{MembershipChanged{team_id, wire::Permission::Read}}));
  EXPECT_EQ(next(), PushEvent(push::Message{SpaceRemoved{team_id}}));

  const auto sent = client_did(ds::WsEvent::Kind::Text);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].text, R"({"type":"auth","token":")" + device_.token + R"("})");
  EXPECT_TRUE(client_did(ds::WsEvent::Kind::Violation).empty());
  stop();
}

TEST_F(PushOnServer, AnswersTheServersPingsBothKinds) {
  // Set before the channel starts, so the connection has the short interval from its beginning.
  server_.set_ws_ping_interval(20ms);
  server_.add_ws_fault({.fault = {.interleave_pings = true}});
  start(device_.token);
  ASSERT_EQ(next(), PushEvent(push::Connected{}));
  // The answers come from another thread at their own time, so the log is polled until it holds
  // both: the text message "pong" for the server's "ping" message, and a Pong frame for a
  // websocket ping.
  ASSERT_TRUE(server_.wait_until([&] {
    bool pong_text = false;
    for (const auto& e : client_did(ds::WsEvent::Kind::Text)) {
      pong_text = pong_text || e.text == R"({"type":"pong"})";
    }
    return pong_text && !client_did(ds::WsEvent::Kind::Pong).empty();
  }));
  EXPECT_TRUE(client_did(ds::WsEvent::Kind::Violation).empty());
  stop();
}

TEST_F(PushOnServer, FragmentedMessagesWithPingsBetweenTheirFrames) {
  server_.add_ws_fault({.fault = {.fragment = 3, .interleave_pings = true}});
  start(device_.token);
  ASSERT_EQ(next(), PushEvent(push::Connected{}));
  server_.create_folder(server_.space(user_.personal_space_id)->root_node_id, "d");
  const auto e = next();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(std::holds_alternative<push::Message>(*e));
  stop();
}

TEST_F(PushOnServer, RevocationEndsTheChannel) {
  struct Case {
    const char* what;
    ds::RevokeNotice notice;
    std::uint16_t close;  // the client's close the server sees: the echo, or its own
  } cases[] = {{"close code", ds::RevokeNotice::CloseCode, 4403},
               {"message", ds::RevokeNotice::Message, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device for each case, because the one before it has been revoked and its token no
    // longer connects.
    const auto device = server_.add_device(user_.id);
    start(device.token);
    ASSERT_EQ(next(), PushEvent(push::Connected{}));
    server_.revoke_device(device.id, c.notice);
    EXPECT_EQ(next(), PushEvent(push::DeviceRevoked{}));
    EXPECT_TRUE(ended());
    // The task has ended, so the queue is final: DeviceRevoked is the last event and no
    // Disconnected follows it.
    EXPECT_FALSE(rx_->try_receive().has_value());
    EXPECT_TRUE(server_.wait_until([&] {
      const auto closes = client_did(ds::WsEvent::Kind::Close);
      // Only the newest close counts, since the log still holds those of the case before: in the
      // second case 4403 is already there when 1000 arrives.
      return !closes.empty() && closes.back().code == c.close;
    }));
  }
}

// The channel ends by itself here: stop() is not called, so a channel that kept retrying with the
// refused token would fail the check on ended().
TEST_F(PushOnServer, UnknownTokenIsUnauthorized) {
  start("not-a-token");
  EXPECT_EQ(next(), PushEvent(push::Unauthorized{}));
  EXPECT_TRUE(ended());
}

TEST_F(PushOnServer, BrokenUpgradesAreRetried) {
  // Every draw 0: no wait between attempts.
  random_->set_failing(true);
  clock_->set_wall_micros(0);
  // Each fault is used once, so they spoil the first three attempts: a 503 instead of the upgrade,
  // a wrong accept value, and a connection dropped after the upgrade. Each gives one Disconnected,
  // and the fourth attempt connects.
  server_.add_ws_fault({.times = 1, .fault = {.refuse_status = 503}});
  server_.add_ws_fault({.times = 1, .fault = {.wrong_accept = true}});
  server_.add_ws_fault({.times = 1, .fault = {.drop_after_upgrade = true}});
  start(device_.token);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), PushEvent(push::Disconnected{}));
  EXPECT_EQ(next(), PushEvent(push::Connected{}));
  stop();
}

TEST_F(PushOnServer, OtherCloseCodeReconnects) {
  // As in the test above, this and the wall clock at 0 bring the wait before the reconnect down to
  // 0. The test never advances the fake clock, so a longer wait would hold back the second
  // Connected.
  random_->set_failing(true);
  clock_->set_wall_micros(0);
  start(device_.token);
  ASSERT_EQ(next(), PushEvent(push::Connected{}));
  // 1001 is the standard "going away" code. Unlike 4401 and 4403 it says nothing about the token,
  // so the channel tries again.
  server_.ws_close(1001);
  EXPECT_EQ(next(), PushEvent(push::Disconnected{}));
  EXPECT_EQ(next(), PushEvent(push::Connected{}));
  stop();
}

// Control frames inside a fragmented binary message are handled where they come: the close
// 4401 between its fragments is not lost.
TEST_F(PushOnServer, CloseInsideAFragmentedBinaryMessage) {
  start(device_.token);
  ASSERT_EQ(next(), PushEvent(push::Connected{}));
  // Opcode 2 opens a binary message, 9 is a ping, 0 continues the message and 8 is a close. No
  // data frame has fin set, so the binary message is never completed and the close must be acted
  // on without waiting for its end.
  server_.ws_send_frame({.fin = false, .opcode = 2, .payload = "bin"});
  server_.ws_send_frame({.fin = true, .opcode = 9, .payload = "p"});
  server_.ws_send_frame({.fin = false, .opcode = 0, .payload = "more"});
  // The payload is the close code in network byte order: 0x1131 is 4401.
  server_.ws_send_frame({.fin = true, .opcode = 8, .payload = std::string("\x11\x31", 2)});
  EXPECT_EQ(next(), PushEvent(push::Unauthorized{}));
  EXPECT_TRUE(ended());
  // The ping between the fragments was answered.
  EXPECT_TRUE(server_.wait_until([&] { return client_did(ds::WsEvent::Kind::Pong).size() == 1; }));
}

// A daemon stopping at any moment: the server pings every millisecond, so a read is completing
// inside its select (and the connect inside its own) whenever the shutdown fires. Every round
// ends, having passed on at most the one Connected.
TEST_F(PushOnServer, ShutdownAtRandomMomentsEndsEveryRound) {
  constexpr int kRounds = 500;
  server_.set_ws_ping_interval(1ms);
  client_ = client_of(server_, device_.token, {.clock = clock_, .random = random_});
  // The fixed seed repeats the lengths of the sleeps, not the way the threads interleave.
  std::mt19937 rng(5150);
  int connected = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round has its own shutdown and queue, as a shutdown that has fired would end the next
    // round at once and old events would be counted again.
    common::Shutdown shutdown;
    auto [tx, rx] = common::make_channel<PushEvent>(64);
    auto task =
        common::spawn(runtime_.executor(), run_push_channel(client_, std::move(tx), shutdown));
    // Between 0 and 10 ms inclusive, so some rounds stop during the connect and others after
    // several pings.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10'001));
    shutdown.fire();
    ASSERT_TRUE(ended_within_guard(runtime_, task));
    // The task has ended, so nothing more can be queued and try_receive sees the final state.
    if (auto first = rx.try_receive()) {
      EXPECT_EQ(*first, PushEvent(push::Connected{}));
      ++connected;
    }
    EXPECT_FALSE(rx.try_receive().has_value());
  }
  // Without this the test could pass with every round stopped before it had connected.
  EXPECT_GT(connected, 0);
  EXPECT_TRUE(client_did(ds::WsEvent::Kind::Violation).empty());
}

}  // namespace
}  // namespace zimbrel::core::test
