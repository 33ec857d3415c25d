// The push channel's loop: events, reconnect delays, stops, against a scripted loopback server.

#include "remote/push_channel.hpp"

#include <gtest/gtest.h>

#include "loopback_http_server.hpp"
#include "push_test_support.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::core::test {
namespace {

using namespace zimbrel::core::remote;
using namespace std::chrono_literals;
using zimbrel::testing::FakeClock;
using zimbrel::testing::FakeRandom;

class PushChannel : public ::testing::Test {
 protected:
  // Starts the channel on a queue of `capacity` events; the test holds the receiving end.
  // With `receiver_gone` the queue is closed before the channel starts.
  void start(std::optional<std::string> token = "tok", std::size_t capacity = 64,
             std::optional<std::uint16_t> port = {}, bool receiver_gone = false) {
    client_ = push_client(port.value_or(listener_.port()), std::move(token), clock_, random_);
    auto [tx, rx] = common::make_channel<PushEvent>(capacity);
    rx_.emplace(std::move(rx));
    if (receiver_gone) rx_.reset();
    spare_tx_.emplace(tx);
    task_ = common::spawn(runtime_.executor(), run_push_channel(client_, std::move(tx), shutdown_));
  }

  std::optional<PushEvent> next() { return next_event(runtime_, *rx_); }

  bool ended() { return ended_within_guard(runtime_, task_); }

  common::Runtime runtime_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRandom> random_ = std::make_shared<FakeRandom>();
  common::Shutdown shutdown_;
  PeerListener listener_;
  std::shared_ptr<RemoteClient> client_;
  std::optional<common::Receiver<PushEvent>> rx_;
  std::optional<common::Sender<PushEvent>> spare_tx_;  // lets a test fill the queue
  common::JoinHandle task_;
};

TEST_F(PushChannel, FirstWebsocketOpensAtOnceAndConnectedComesFirst) {
  start();
  auto s = accept_and_upgrade(listener_);
  ASSERT_TRUE(s.auth.has_value());
  s.peer.write(text_frame(R"({"type":"auth_ok"})"));
  EXPECT_EQ(next(), PushEvent(push::Connected{}));
  shutdown_.fire();
  EXPECT_TRUE(ended());
  EXPECT_FALSE(rx_->try_receive().has_value());  // no Disconnected after the shutdown
  EXPECT_TRUE(s.peer.wait_for_end());            // dropped without a close frame
}

TEST_F(PushChannel, WithoutTokenItEndsWithoutAnyEvent) {
  start(std::nullopt);
  EXPECT_TRUE(ended());
  spare_tx_.reset();
  EXPECT_FALSE(next().has_value());
}

// The n-th wait is drawn from [0, min(2^(n-1) s, 300 s)]: here the draws are the bounds
// themselves, so each wait ends exactly at its bound.
TEST_F(PushChannel, UnreachableServerWaitsUpToTheDoublingBound) {
  const std::uint64_t bounds_s[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  std::vector<std::uint64_t> draws;
  for (auto b : bounds_s) draws.push_back(b * 1'000'000'000);
  random_->script(draws);
  start("tok", 64, closed_loopback_port());
  // Nothing takes the connection: each Disconnected says the server was not reached.
  for (std::size_t n = 0; n < std::size(bounds_s); ++n) {
    SCOPED_TRACE(n + 1);
    ASSERT_EQ(next(), PushEvent(push::Disconnected{.unreachable = true}));
    ASSERT_TRUE(wait_for_sleepers(*clock_, 1));
    EXPECT_EQ(push_reconnect_bound(*client_, static_cast<std::uint32_t>(n + 1)),
              bounds_s[n] * 1'000'000'000);
    clock_->advance(std::chrono::seconds(bounds_s[n]) - 1ns);
    EXPECT_EQ(clock_->sleepers(), 1u);  // still waiting
    EXPECT_FALSE(rx_->try_receive().has_value());
    clock_->advance(1ns);
  }
  ASSERT_EQ(next(), PushEvent(push::Disconnected{.unreachable = true}));
  shutdown_.fire();
  EXPECT_TRUE(ended());
}

TEST_F(PushChannel, BoundSaturatesAtTheMaximum) {
  start(std::nullopt);
  EXPECT_EQ(push_reconnect_bound(*client_, 1), 1'000'000'000u);
  EXPECT_EQ(push_reconnect_bound(*client_, 33), 300'000'000'000u);
  EXPECT_EQ(push_reconnect_bound(*client_, 0xffffffff), 300'000'000'000u);
}

// Three attempts the server drops, then one that authenticates and breaks: the next wait is
// drawn below retry_base again. The draws are scripted in the order the attempts make them:
// the upgrade key (two), the Auth frame's mask (one), the reconnect wait (one).
TEST_F(PushChannel, AuthOkResetsTheReconnectCount) {
  const std::uint64_t sixteen_s = 16'000'000'000;  // a wait of 16 s % (bound + 1)
  random_->script({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, sixteen_s});
  start();
  for (int i = 0; i < 3; ++i) {
    PeerSocket dropped = listener_.accept();
    ASSERT_FALSE(dropped.read_head().empty());
    dropped.shutdown_write();
    ASSERT_EQ(next(), PushEvent(push::Disconnected{}));
  }
  {
    auto s = accept_and_upgrade(listener_);
    ASSERT_TRUE(s.auth.has_value());
    s.peer.write(text_frame(R"({"type":"auth_ok"})"));
    ASSERT_EQ(next(), PushEvent(push::Connected{}));
    s.peer.shutdown_write();  // the websocket breaks: early eof
    ASSERT_EQ(next(), PushEvent(push::Disconnected{}));
  }
  // 16e9 % (1e9 + 1) is just below 1 s; without the reset the bound would be 16 s.
  ASSERT_TRUE(wait_for_sleepers(*clock_, 1));
  clock_->advance(1s);
  auto again = listener_.accept();
  EXPECT_FALSE(again.read_head().empty());
  shutdown_.fire();
  EXPECT_TRUE(ended());
}

TEST_F(PushChannel, ShutdownDuringTheWaitEndsAtOnce) {
  start("tok", 64, closed_loopback_port());
  ASSERT_EQ(next(), PushEvent(push::Disconnected{.unreachable = true}));
  ASSERT_TRUE(wait_for_sleepers(*clock_, 1));
  shutdown_.fire();
  EXPECT_TRUE(ended());
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_FALSE(rx_->try_receive().has_value());
}

TEST_F(PushChannel, RevocationEndsWithoutDisconnected) {
  struct Case {
    const char* what;
    std::string frame;
    PushEvent event;
  } cases[] = {
      {"device_revoked", text_frame(R"({"type":"device_revoked"})"), push::DeviceRevoked{}},
      {"close 4403", close_frame(4403), push::DeviceRevoked{}},
      {"close 4401", close_frame(4401), push::Unauthorized{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    auto s = accept_and_upgrade(listener_);
    s.peer.write(text_frame(R"({"type":"auth_ok"})") + c.frame);
    EXPECT_EQ(next(), PushEvent(push::Connected{}));
    EXPECT_EQ(next(), c.event);
    EXPECT_TRUE(ended());
    spare_tx_.reset();
    EXPECT_FALSE(next().has_value());  // nothing more, and the channel's sender is gone
  }
}

TEST_F(PushChannel, OtherCloseCodesReconnect) {
  random_->script({0, 0, 0, 0, 0});  // key, Auth mask, close echo mask, then a wait of 0
  start();
  {
    auto s = accept_and_upgrade(listener_);
    s.peer.write(close_frame(1001));
    ASSERT_EQ(next(), PushEvent(push::Disconnected{}));
  }
  auto s = accept_and_upgrade(listener_);
  EXPECT_TRUE(s.auth.has_value());
  shutdown_.fire();
  EXPECT_TRUE(ended());
}

TEST_F(PushChannel, ClosedQueueEndsTheTask) {
  start("tok", 64, closed_loopback_port(), /*receiver_gone=*/true);
  EXPECT_TRUE(ended());
}

// The Disconnected of a broken websocket is sent even after the shutdown: the run loop
// either reads it or ends, which closes the queue.
TEST_F(PushChannel, DisconnectedWaitsForRoomWhateverTheShutdown) {
  start("tok", 1);
  auto s = accept_and_upgrade(listener_);
  s.peer.write(text_frame(R"({"type":"auth_ok"})") + close_frame(1000));
  ASSERT_TRUE(s.peer.read_frame().has_value());  // the echo of the close
  ASSERT_TRUE(s.peer.wait_for_end());            // the websocket is over
  shutdown_.fire();
  EXPECT_EQ(next(), PushEvent(push::Connected{}));  // makes room for the waiting send
  EXPECT_TRUE(ended());
  EXPECT_EQ(next(), PushEvent(push::Disconnected{}));
}

TEST_F(PushChannel, ShutdownWhileWaitingForRoomSendsNothing) {
  start("tok", 1);
  ASSERT_EQ(spare_tx_->try_send(push::Disconnected{}), common::TrySend::Sent);  // queue full
  auto s = accept_and_upgrade(listener_);
  s.peer.write(text_frame(R"({"type":"auth_ok"})"));
  shutdown_.fire();
  EXPECT_TRUE(ended());
  EXPECT_EQ(next(), PushEvent(push::Disconnected{}));
  EXPECT_FALSE(rx_->try_receive().has_value());
}

TEST_F(PushChannel, FullQueueLosesAndReordersNothing) {
  start();
  auto s = accept_and_upgrade(listener_);
  std::string burst;
  for (std::uint64_t seq = 1; seq <= 70; ++seq) burst += text_frame(space_changed_text(seq));
  s.peer.write(burst);
  for (std::uint64_t seq = 1; seq <= 70; ++seq) {
    auto e = next();
    ASSERT_TRUE(e.has_value());
    const auto* m = std::get_if<push::Message>(&*e);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::get<SpaceChanged>(m->message).seq, seq);
  }
  shutdown_.fire();
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace zimbrel::core::test
