// One websocket of the push channel against a scripted loopback server.

#include "remote/push_socket.hpp"

#include <gtest/gtest.h>

#include <future>

#include "loopback_http_server.hpp"
#include "push_test_support.hpp"

namespace zimbrel::core::test {
namespace {

using namespace zimbrel::core::remote;
using zimbrel::testing::FakeClock;
using zimbrel::testing::FakeRandom;

constexpr const char* kToken = "device-token-1";
const Uuid kSpace = *Uuid::parse("0190a5e1-7c3b-7def-8123-456789abcdef");

// The shared pointers are held by value, so the client and the promise live as long as the
// coroutine. The queue and the counter are plain pointers to members of the fixture, which must
// outlive the run.
boost::asio::awaitable<void> run_into(std::shared_ptr<const RemoteClient> client,
                                      common::Sender<PushEvent>* events, std::uint32_t* counter,
                                      PushTimeouts timeouts,
                                      std::shared_ptr<std::promise<Result<PushSocketEnd>>> done) {
  auto run = run_push_socket(*client, *events, *counter, timeouts);
  done->set_value(co_await std::move(run));
}

// Each start() is one run of run_push_socket on runtime_, while the test thread plays the server
// through blocking reads and writes. The sender stays in the fixture, so the queue does not close
// when a websocket ends, and a table test can start several in turn on the same queue.
class PushSocket : public ::testing::Test {
 protected:
  PushSocket() {
    auto [tx, rx] = common::make_channel<PushEvent>(64);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // Starts the websocket; its outcome comes through the future.
  std::future<Result<PushSocketEnd>> start(std::optional<std::string> token = kToken,
                                           std::optional<std::uint16_t> port = {}) {
    client_ = push_client(port.value_or(listener_.port()), std::move(token), clock_, random_);
    auto done = std::make_shared<std::promise<Result<PushSocketEnd>>>();
    auto future = done->get_future();
    common::spawn(runtime_.executor(), run_into(client_, &*tx_, &counter_, {}, done));
    return future;
  }

  // A hang becomes an error with its own text instead of a test blocked in get(). The future gives
  // its value once, so call this once for each start().
  static Result<PushSocketEnd> outcome(std::future<Result<PushSocketEnd>>& f) {
    if (f.wait_for(kHangGuard) != std::future_status::ready) {
      return fail(CoreError::network("test: the websocket did not end"));
    }
    return f.get();
  }

  // Stops at the first event that does not come, so the result may be shorter than n. Comparing it
  // with the expected list then fails instead of waiting for the rest.
  std::vector<PushEvent> events(std::size_t n) {
    std::vector<PushEvent> out;
    while (out.size() < n) {
      auto e = next_event(runtime_, *rx_);
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  common::Runtime runtime_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRandom> random_ = std::make_shared<FakeRandom>();
  PeerListener listener_;
  std::shared_ptr<RemoteClient> client_;
  std::optional<common::Sender<PushEvent>> tx_;
  std::optional<common::Receiver<PushEvent>> rx_;
  // Begins at 7 so that the 0 expected after "auth_ok" shows that the run has reset it.
  std::uint32_t counter_ = 7;
};

TEST_F(PushSocket, WithoutTokenNothingIsOpened) {
  // Nothing listens on this port, so an attempt to connect would end in an error. Getting Stop as
  // a value shows that no attempt was made.
  auto done = start(std::nullopt, closed_loopback_port());
  auto end = outcome(done);
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, PushSocketEnd::Stop);
  EXPECT_FALSE(rx_->try_receive().has_value());
}

TEST_F(PushSocket, AuthenticatesAndQueuesTheServersMessagesInOrder) {
  auto done = start();
  auto s = accept_and_upgrade(listener_);
  ASSERT_TRUE(s.auth.has_value());
  EXPECT_EQ(s.auth->opcode, 1);
  EXPECT_TRUE(s.auth->masked);
  EXPECT_EQ(s.auth->payload, R"({"type":"auth","token":"device-token-1"})");

  const std::string id = kSpace.to_string();
  s.peer.write(text_frame(space_changed_text(5)));  // before auth_ok: queued all the same
  s.peer.write(text_frame(R"({"type":"auth_ok","motd":"hi"})"));
  // Neither this text nor the unknown type after it gives an event or ends the websocket: eight
  // messages are written and six events expected.
  s.peer.write(text_frame("not json at all"));
  s.peer.write(text_frame(R"({"type":"something_new"})"));
  s.peer.write(text_frame(fmt::format(R"({{"type":"space_added","space_id":"{}"}})", id)));
  s.peer.write(text_frame(fmt::format(R"({{"space_id":"{}","type":"space_removed"}})", id)));
  s.peer.write(text_frame(
      fmt::format(R"({{"type":"membership_changed","space_id":"{}","permission":"write"}})", id)));
  // A repeated "auth_ok" is not filtered out: it queues a second Connected.
  s.peer.write(text_frame(R"({"type":"auth_ok"})"));

  const std::vector<PushEvent> expected = {
      push::Message{SpaceChanged{kSpace, 5}},
      push::Connected{},
      push::Message{SpaceAdded{kSpace}},
      push::Message{SpaceRemoved{kSpace}},
      push::Message{MembershipChanged{kSpace, wire::Permission::Write}},
      push::Connected{},
  };
  EXPECT_EQ(events(expected.size()), expected);
  EXPECT_EQ(counter_, 0u);

  // A normal close: answered with its code, then the websocket ends without a close of its own.
  s.peer.write(close_frame(1000));
  auto end = outcome(done);
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, PushSocketEnd::Reconnect);
  auto echo = s.peer.read_frame();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->opcode, 8);
  // A close payload starts with its code in network byte order: 0x03e8 is 1000.
  EXPECT_EQ(echo->payload, "\x03\xe8");
  EXPECT_FALSE(s.peer.read_frame().has_value());
}

TEST_F(PushSocket, PingMessageIsAnsweredBeforeTheNextRead) {
  auto done = start();
  auto s = accept_and_upgrade(listener_);
  // Sent before any "auth_ok", so the answer does not depend on being authenticated. The ping also
  // leaves no event in the queue, which is checked further down.
  s.peer.write(text_frame(R"({"type":"ping"})"));
  auto pong = s.peer.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 1);
  EXPECT_EQ(pong->payload, R"({"type":"pong"})");
  s.peer.write(close_frame(std::nullopt));
  auto end = outcome(done);
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, PushSocketEnd::Reconnect);
  EXPECT_FALSE(rx_->try_receive().has_value());
  auto echo = s.peer.read_frame();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->payload, "");  // a close without a code is answered without one
}

// The client sends a close 1000 of its own in each case. When the server closed first, the echo of
// its code comes before that: for 4403 the peer reads 0x1133 and then 0x03e8. The message case has
// no echo, as there was no close to answer.
TEST_F(PushSocket, RevocationStopsWithAClose1000) {
  struct Case {
    const char* what;
    std::string frame;
    PushEvent event;
    std::optional<std::string> echo;
  } cases[] = {
      {"device_revoked message", text_frame(R"({"type":"device_revoked"})"), push::DeviceRevoked{},
       std::nullopt},
      {"close 4403", close_frame(4403, "revoked"), push::DeviceRevoked{}, "\x11\x33"},
      {"close 4401", close_frame(4401), push::Unauthorized{}, "\x11\x31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = start();
    auto s = accept_and_upgrade(listener_);
    s.peer.write(c.frame);
    EXPECT_EQ(events(1), std::vector<PushEvent>{c.event});
    auto end = outcome(done);
    ASSERT_TRUE(end.has_value()) << end.error().text();
    EXPECT_EQ(*end, PushSocketEnd::Stop);
    if (c.echo) {
      auto echo = s.peer.read_frame();
      ASSERT_TRUE(echo.has_value());
      EXPECT_EQ(echo->opcode, 8);
      EXPECT_EQ(echo->payload, *c.echo);
    }
    auto own = s.peer.read_frame();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->opcode, 8);
    EXPECT_EQ(own->payload, "\x03\xe8");
    EXPECT_TRUE(s.peer.wait_for_end());  // the stream was shut down
  }
}

TEST_F(PushSocket, ClosedQueueStopsWithAClose1000) {
  // Dropping the receiver closes the queue before the run starts. The Connected that follows
  // "auth_ok" is then the first event that cannot be queued, and this ends the websocket with
  // Stop, not with an error.
  rx_.reset();
  auto done = start();
  auto s = accept_and_upgrade(listener_);
  s.peer.write(text_frame(R"({"type":"auth_ok"})"));
  auto end = outcome(done);
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(*end, PushSocketEnd::Stop);
  auto own = s.peer.read_frame();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->payload, "\x03\xe8");
}

TEST_F(PushSocket, BrokenFrameEndsWithItsError) {
  auto done = start();
  auto s = accept_and_upgrade(listener_);
  // 0x40 is one of the three reserved bits in the first byte of a frame. A broken protocol comes
  // back as an error and not as a PushSocketEnd.
  s.peer.write(encode({.opcode = 1, .payload = "x", .reserved = 0x40}));
  auto end = outcome(done);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().detail(), "websocket: reserved bits set");
}

// Before "auth_ok" every message must come within 10 s; websocket pings do not count.
TEST_F(PushSocket, DeadlineBeforeAuthentication) {
  auto done = start();
  auto s = accept_and_upgrade(listener_);
  // The run must already be asleep on its deadline before the clock moves. A sleep begun after the
  // advance would count its 10 s from the later time, and the last nanosecond would not end it.
  ASSERT_TRUE(wait_for_sleepers(*clock_, 1));
  clock_->advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  s.peer.write(ping_frame("still here"));
  auto pong = s.peer.read_frame();
  // The pong shows that the run is still alive 1 ns before the limit. Had the ping renewed the
  // deadline, the nanosecond below would not end the run.
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 10);
  clock_->advance(std::chrono::nanoseconds(1));
  auto end = outcome(done);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), CoreError::Kind::Network);
  EXPECT_EQ(end.error().detail(), "push channel timed out");
}

// After "auth_ok" the limit is 75 s per message; a message renews it, pings do not.
TEST_F(PushSocket, DeadlineAfterAuthentication) {
  auto done = start();
  auto s = accept_and_upgrade(listener_);
  ASSERT_TRUE(wait_for_sleepers(*clock_, 1));
  // 9 s is inside the 10 s allowed before authentication, so "auth_ok" is still in time.
  clock_->advance(std::chrono::seconds(9));
  s.peer.write(text_frame(R"({"type":"auth_ok"})"));
  EXPECT_EQ(events(1), std::vector<PushEvent>{push::Connected{}});

  ASSERT_TRUE(wait_for_sleepers(*clock_, 1));
  // 74 s is far beyond the first limit of 10 s and just inside the 75 s, so the pong read below
  // shows that the longer limit is in force.
  clock_->advance(std::chrono::seconds(74));
  s.peer.write(text_frame(R"({"type":"ping"})"));
  ASSERT_TRUE(s.peer.read_frame().has_value());  // the pong: the message was in time

  ASSERT_TRUE(wait_for_sleepers(*clock_, 1));
  // The fake time was 83 s at the "ping" message. Without a renewal the limit set at 9 s would
  // have run out at 84 s, so an answer to this frame just before 158 s shows that the message
  // counted.
  clock_->advance(std::chrono::seconds(75) - std::chrono::nanoseconds(1));
  s.peer.write(ping_frame(""));
  ASSERT_TRUE(s.peer.read_frame().has_value());
  clock_->advance(std::chrono::nanoseconds(1));
  auto end = outcome(done);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().detail(), "push channel timed out");
}

TEST_F(PushSocket, ServerThatNeverAnswersTheUpgradeIsGivenUp) {
  auto done = start();
  // Kept open to the end of the test, so the run can end only through its timeout and not through
  // a closed connection. Reading the request head first makes sure that the client is past the TCP
  // connect and waiting for the answer.
  PeerSocket silent = listener_.accept();
  ASSERT_FALSE(silent.read_head().empty());
  ASSERT_TRUE(wait_for_sleepers(*clock_, 1));
  // start() passes default timeouts too, so this is exactly the limit the run uses.
  clock_->advance(PushTimeouts{}.connect);
  auto end = outcome(done);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), CoreError::Kind::Network);
  EXPECT_EQ(end.error().detail(), "websocket connect: timed out");
}

}  // namespace
}  // namespace zimbrel::core::test
