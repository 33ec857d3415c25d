/*
 * Checks the bounded channel made by make_channel: its order, its limit, and how it ends from
 * either side. Most tests start coroutines on the fixture's loop, let them go as far as they can
 * with settle(), and then look at the optionals the coroutines filled. The last two put the
 * receiver on a real thread, where receive_blocking() takes the place of co_await, and run ctx_
 * itself instead of settling.
 */
#include "runtime/channel.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coroutine_loop.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

// What a receive returns once nothing more can come.
const std::optional<std::optional<int>> kEnded{std::in_place};

// Starts single sends and receives as coroutines that write their result through a reference, so
// the optional and the receiver must outlive them. In `got`, an empty outer optional means the
// receive has not returned, while a filled outer one with nothing inside means the channel has
// ended.
class ChannelTest : public CoroutineLoopTest {
 protected:
  // Receives once into *got.
  std::shared_ptr<Outcome> receive_into(Receiver<int>& rx, std::optional<std::optional<int>>& got,
                                        asio::cancellation_signal* cancel = nullptr) {
    auto body = [&rx, &got]() -> asio::awaitable<void> { got = co_await rx.receive(); };
    return start(body, cancel);
  }
  std::shared_ptr<Outcome> send(Sender<int> tx, int v, std::optional<bool>& sent,
                                asio::cancellation_signal* cancel = nullptr) {
    // The sender is captured by value, so a waiting send counts as a sender of its own and keeps
    // the channel from ending.
    auto body = [tx, v, &sent]() mutable -> asio::awaitable<void> { sent = co_await tx.send(v); };
    return start(std::move(body), cancel);
  }
};

TEST_F(ChannelTest, TrySendDropsWhenFullOrClosedAndSaysWhich) {
  struct Case {
    std::string name;
    std::size_t capacity;
    int sends;
    bool close_receiver;
    bool drop_receiver;
    std::vector<TrySend> want;
  } cases[] = {
      {"room", 3, 2, false, false, {TrySend::Sent, TrySend::Sent}},
      {"full", 2, 3, false, false, {TrySend::Sent, TrySend::Sent, TrySend::Full}},
      {"closed", 2, 1, true, false, {TrySend::Closed}},
      {"receiver gone", 2, 1, false, true, {TrySend::Closed}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>(c.capacity);
    // The optional lets a case destroy the receiver, which must refuse senders just as close()
    // does.
    std::optional<Receiver<int>> keep(std::move(rx));
    if (c.close_receiver) keep->close();
    if (c.drop_receiver) keep.reset();
    std::vector<TrySend> got;
    for (int i = 0; i < c.sends; ++i) got.push_back(tx.try_send(i));
    EXPECT_EQ(got, c.want);
    if (keep) {
      // What was refused is really gone; what was sent arrives in order.
      int sent = static_cast<int>(std::count(got.begin(), got.end(), TrySend::Sent));
      // The values sent are the loop index and only the last ones are refused, so the accepted
      // ones are 0 up to sent - 1. With nothing accepted, only the check for emptiness is left.
      for (int i = 0; i < sent; ++i) EXPECT_EQ(keep->try_receive(), i);
      EXPECT_EQ(keep->try_receive(), std::nullopt);
    }
  }
}

TEST_F(ChannelTest, ReceiveEndsOnlyAfterEverySenderIsGoneAndTheQueueIsEmpty) {
  auto [tx, rx] = make_channel<int>(4);
  std::optional<Sender<int>> a(std::move(tx));
  // `a` took over `tx`, which no longer counts as a sender, and `b` is a second one. Both must go
  // before the channel can end.
  std::optional<Sender<int>> b(*a);
  ASSERT_EQ(a->try_send(1), TrySend::Sent);
  a.reset();

  std::optional<std::optional<int>> got;
  receive_into(rx, got);
  settle();
  EXPECT_EQ(got, std::optional<int>(1));

  got.reset();
  auto parked = receive_into(rx, got);
  settle();
  EXPECT_FALSE(parked->done);  // `b` is still there
  // The item and the end both come before the parked receive runs again, and the item must win.
  ASSERT_EQ(b->try_send(2), TrySend::Sent);
  b.reset();  // the last sender goes while its item is still queued
  settle();
  EXPECT_EQ(got, std::optional<int>(2));

  got.reset();
  receive_into(rx, got);
  settle();
  EXPECT_EQ(got, kEnded);
}

TEST_F(ChannelTest, ParkedReceiveEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(1);
  std::optional<Sender<int>> keep(std::move(tx));
  std::optional<std::optional<int>> got;
  auto r = receive_into(rx, got);
  settle();
  EXPECT_FALSE(r->done);
  keep.reset();
  settle();
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(got, kEnded);
}

TEST_F(ChannelTest, CloseRefusesSendersButKeepsQueuedItems) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  std::optional<bool> sent;
  // The only place is taken by 7, so this send has to wait.
  auto waiting = send(tx, 8, sent);
  settle();
  EXPECT_FALSE(waiting->done);

  rx.close();
  settle();
  // A waiting send is woken by the close and returns false; it neither throws nor keeps waiting.
  EXPECT_EQ(sent, false);
  EXPECT_EQ(tx.try_send(9), TrySend::Closed);
  EXPECT_EQ(rx.try_receive(), 7);
  std::optional<std::optional<int>> got;
  // `tx` is still alive here: a closed and drained channel ends without its senders going away.
  receive_into(rx, got);
  settle();
  EXPECT_EQ(got, kEnded);
}

TEST_F(ChannelTest, WaitingSendersGetRoomFirstComeFirstServed) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::Sent);
  std::optional<bool> sent1, sent2;
  send(tx, 1, sent1);
  send(tx, 2, sent2);
  settle();

  EXPECT_EQ(rx.try_receive(), 0);
  // The free place is promised to the first waiting sender: try_send may not take it.
  EXPECT_EQ(tx.try_send(99), TrySend::Full);
  settle();
  EXPECT_EQ(sent1, true);
  // Item 1 has filled the only place again, so the second sender keeps waiting until it is
  // received.
  EXPECT_FALSE(sent2.has_value());
  EXPECT_EQ(rx.try_receive(), 1);
  settle();
  EXPECT_EQ(sent2, true);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST_F(ChannelTest, CancelledSenderPassesItsPlaceToTheNextOne) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::Sent);
  asio::cancellation_signal cancel;
  std::optional<bool> sent1, sent2;
  auto first = send(tx, 1, sent1, &cancel);
  send(tx, 2, sent2);
  settle();

  EXPECT_EQ(rx.try_receive(), 0);  // room promised to `first`, which has not run yet
  // Sent before the loop runs again, so the cancellation meets a sender that already has a place
  // promised. If that place were not handed on, the second sender would wait forever beside an
  // empty queue.
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(first->aborted());
  EXPECT_EQ(sent2, true);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// The item arrives and wakes the receive, but the receive is cancelled before it runs: the
// item must stay queued.
TEST_F(ChannelTest, ReceiveCancelledAfterItsItemArrivedLeavesTheItem) {
  auto [tx, rx] = make_channel<int>(2);
  asio::cancellation_signal cancel;
  std::optional<std::optional<int>> got;
  auto r = receive_into(rx, got, &cancel);
  settle();
  ASSERT_EQ(tx.try_send(5), TrySend::Sent);
  // There must be no settle() between the send and this line, or the receive would finish with the
  // item before it could be cancelled.
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(r->aborted());
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(rx.try_receive(), 5);
}

TEST_F(ChannelTest, TryReceiveIfTakesTheFirstItemOnlyWhenWanted) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  ASSERT_EQ(tx.try_send(2), TrySend::Sent);
  std::optional<bool> sent;
  // The queue holds 1 and 2, so 3 waits for the first place that is freed.
  send(tx, 3, sent);
  settle();
  ASSERT_FALSE(sent.has_value());

  auto odd = [](int v) { return v % 2 == 1; };
  EXPECT_EQ(rx.try_receive_if([](int v) { return v == 2; }), std::nullopt)
      << "a wanted item behind the first is not taken";
  EXPECT_EQ(rx.try_receive_if(odd), 1);
  settle();
  EXPECT_EQ(sent, true) << "the place it freed goes to the waiting sender";
  // 2 is now first and is not odd, so nothing is taken although 3 stands behind it.
  EXPECT_EQ(rx.try_receive_if(odd), std::nullopt);
  EXPECT_EQ(rx.try_receive(), 2) << "what was not wanted stays first";
  EXPECT_EQ(rx.try_receive_if(odd), 3);
  EXPECT_EQ(rx.try_receive_if(odd), std::nullopt);
}

TEST_F(ChannelTest, ItemsArriveInSendOrder) {
  auto [tx, rx] = make_channel<std::string>(8);
  std::vector<std::string> got;
  start([&rx, &got]() -> asio::awaitable<void> {
    while (auto s = co_await rx.receive()) got.push_back(*s);
  });
  // Twenty items through eight places make the producer wait for room on the way, so the order is
  // also checked across parked sends.
  auto producer = start([tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) co_await tx.send(std::to_string(i));
    // Moving the sender into a local destroys it when this body ends, which ends the receiving
    // loop. Left in the closure, it would live as long as the closure does.
    Sender<std::string> gone(std::move(tx));
  });
  settle();
  ASSERT_TRUE(producer->ok());
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// The assembler's side: a thread of its own drains what coroutines send, in order, and learns
// the end when the last sender goes.
TEST_F(ChannelTest, AThreadReceivesWhatCoroutinesSendUntilTheSendersAreGone) {
  auto [tx, rx] = make_channel<int>(2);
  // Keeps run() from returning while the producer waits for room that only the other thread can
  // make. The consumer lets go of it after it has seen the end.
  auto work = asio::make_work_guard(ctx_);
  std::vector<int> got;
  std::thread consumer([&work, &got, rx = std::move(rx)]() mutable {
    while (auto v = rx.receive_blocking()) got.push_back(*v);
    work.reset();
  });
  auto producer = start([tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.send(i));
    Sender<int> gone(std::move(tx));
  });
  ctx_.run();  // returns once the producer ended and the consumer saw the end
  // Joining comes before `got` is read, since the consumer thread writes to it without a lock.
  consumer.join();
  ASSERT_TRUE(producer->ok());
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(ChannelTest, AReceivingThreadThatLeavesRefusesTheSendersWaitingForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  auto work = asio::make_work_guard(ctx_);
  std::thread consumer([&work, rx = std::move(rx)]() mutable {
    EXPECT_EQ(rx.receive_blocking(), 0);
    Receiver<int> gone(std::move(rx));  // leaves without waiting for the rest
    work.reset();
  });
  // Serves both as the next value and as the number of accepted sends, so the first value is the 0
  // the consumer expects.
  int sent = 0;
  auto producer = start([&sent, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    while (co_await tx.send(sent)) ++sent;
  });
  ctx_.run();
  consumer.join();
  EXPECT_TRUE(producer->ok());
  // Item 0 was received, so at least one send succeeded. How many more found room before the
  // receiver left depends on timing.
  EXPECT_GE(sent, 1);
}

}  // namespace
}  // namespace zimbrel::common
