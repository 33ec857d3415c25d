/*
 * Checks the one-value channel made by make_oneshot: delivery, either end going away, and a
 * cancelled receive. Receives run as coroutines on the fixture's loop, while sends are plain calls
 * from the test body. Whether a test calls settle() between the two decides if the receiver is
 * already waiting when the value comes.
 */
#include "runtime/oneshot.hpp"

#include <memory>
#include <optional>
#include <string>

#include "coroutine_loop.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

// What a receive returns once nothing more can come.
const std::optional<std::optional<std::string>> kOneshotEnded{std::in_place};

class OneshotTest : public CoroutineLoopTest {
 protected:
  // The outer optional of `got` is set once the receive returns. The inner one holds the value, or
  // is empty if the sender went away unsent. A cancelled receive leaves `got` as it was.
  std::shared_ptr<Outcome> receive_into(OneshotReceiver<std::string>& rx,
                                        std::optional<std::optional<std::string>>& got,
                                        asio::cancellation_signal* cancel = nullptr) {
    auto body = [&rx, &got]() -> asio::awaitable<void> { got = co_await rx.receive(); };
    return start(body, cancel);
  }
};

TEST_F(OneshotTest, ValueSentBeforeOrDuringTheWaitArrives) {
  // With true the value is already in the channel when the receive starts; with false it has to
  // wake a waiting one.
  for (bool send_first : {true, false}) {
    SCOPED_TRACE(send_first);
    auto [tx, rx] = make_oneshot<std::string>();
    std::optional<std::optional<std::string>> got;
    if (send_first) {
      EXPECT_TRUE(tx.send("v"));
    }
    receive_into(rx, got);
    settle();
    if (!send_first) {
      EXPECT_FALSE(got);
      EXPECT_TRUE(tx.send("v"));
      settle();
    }
    EXPECT_EQ(got, std::optional<std::string>("v"));
  }
}

TEST_F(OneshotTest, SenderDroppedUnsentEndsTheWaitWithNone) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<std::optional<std::string>> got;
  auto r = receive_into(rx, got);
  settle();
  // While the sender lives, an empty channel means wait, not end.
  EXPECT_FALSE(r->done);
  { auto gone = std::move(tx); }
  settle();
  EXPECT_EQ(got, kOneshotEnded);
}

TEST_F(OneshotTest, SendToAVanishedReceiverFails) {
  auto [tx, rx] = make_oneshot<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("v"));
}

TEST_F(OneshotTest, SendOrReturnGivesBackWhatNobodyCanTake) {
  auto [gone_tx, gone_rx] = make_oneshot<std::string>();
  { auto gone = std::move(gone_rx); }
  EXPECT_EQ(gone_tx.send_or_return("v"), std::optional<std::string>("v"));

  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<std::optional<std::string>> got;
  receive_into(rx, got);
  // An empty return means that the value was accepted. There was no settle() since the receive was
  // started, so a live receiver is enough.
  EXPECT_EQ(tx.send_or_return("w"), std::nullopt);
  settle();
  EXPECT_EQ(got, std::optional<std::string>("w"));
}

TEST_F(OneshotTest, ReceiveCancelledAfterTheSendLeavesTheValue) {
  auto [tx, rx] = make_oneshot<std::string>();
  asio::cancellation_signal cancel;
  std::optional<std::optional<std::string>> got;
  auto r = receive_into(rx, got, &cancel);
  settle();
  EXPECT_TRUE(tx.send("v"));
  // Emitted before the loop runs again, so the cancellation reaches the receive before it can
  // resume with the value.
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(r->aborted());
  // A second receive on the same receiver finds the value, which shows that the aborted one did
  // not consume it.
  receive_into(rx, got);
  settle();
  EXPECT_EQ(got, std::optional<std::string>("v"));
}

TEST_F(OneshotTest, AValueNeverTakenGoesWithTheReceiver) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  // Watches the value without keeping it alive. Once the only shared_ptr is moved into send, the
  // channel alone decides its lifetime.
  const std::weak_ptr<int> sent = value;
  // A receive not yet run still shares the channel, as a sender may when its send returns.
  std::optional<OneshotReceiver<std::shared_ptr<int>>> receiver(std::move(rx));
  auto pending = receiver->receive();
  EXPECT_TRUE(tx.send(std::move(value)));
  receiver.reset();
  EXPECT_TRUE(sent.expired()) << "destroyed by the receiver, not by the last share of the state";
}

}  // namespace
}  // namespace zimbrel::common
