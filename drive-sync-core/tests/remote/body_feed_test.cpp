// The fed body between its feeding coroutine and the transport's reads, driven by hand: the
// test plays the transport's thread.

#include "remote/body_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/wait_list.hpp"

namespace zimbrel::core {
namespace {

namespace asio = boost::asio;

// The test thread plays both sides: settle() lets the feeding coroutines run until they wait, and
// read() stands for the transport. resumes_ counts how often the feed calls a paused reader back.
class BodyFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    feed_->on_resume([this] { ++resumes_; });
  }

  // Runs every ready handler.
  void settle() {
    // A context that ran out of work stays stopped, and poll() would then do nothing.
    io_.restart();
    io_.poll();
  }
  // Starts push(run, piece); its answer lands in the returned slot.
  std::shared_ptr<std::optional<bool>> start_push(std::uint64_t run, std::string piece) {
    // Empty means the push still waits, true that its piece was taken, false that it was refused
    // or its run ended. The slot is shared because the coroutine may write to it after this
    // function has returned.
    auto answer = std::make_shared<std::optional<bool>>();
    asio::co_spawn(
        io_,
        [feed = feed_, run, piece = std::move(piece), answer]() -> asio::awaitable<void> {
          *answer = co_await feed->push(run, piece);
        },
        asio::detached);
    settle();
    return answer;
  }
  // What a transport read of at most `n` bytes gets.
  Result<std::string> read(std::size_t n) {
    // The buffer shrinks to the bytes received. An empty string means that nothing is queued at
    // the moment; an error is the feed's failure.
    std::string out(n, '\0');
    auto got = feed_->read(out);
    if (!got) return std::unexpected(got.error());
    out.resize(*got);
    return out;
  }

  asio::io_context io_;
  // The declared body length, which limits the bytes of one run.
  std::shared_ptr<remote::BodyFeed> feed_ = std::make_shared<remote::BodyFeed>(10);
  int resumes_ = 0;
};

TEST_F(BodyFeedTest, ReadsTakePushedBytesInOrderAcrossPieces) {
  auto first = start_push(0, "abcd");
  ASSERT_TRUE(first->has_value()) << "one piece queued leaves room";
  EXPECT_TRUE(**first);
  auto second = start_push(0, "efg");
  EXPECT_FALSE(second->has_value()) << "two pieces queued: the push waits";

  // One byte of the first piece is left, so it still takes up its place and the second push goes
  // on waiting.
  EXPECT_EQ(read(3), "abc");
  settle();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(read(3), "def");  // finishing the first piece makes room
  settle();
  ASSERT_TRUE(second->has_value());
  EXPECT_TRUE(**second);
  EXPECT_EQ(read(10), "g");
  EXPECT_EQ(resumes_, 0) << "no read found the queue empty";
}

TEST_F(BodyFeedTest, AnEmptyReadPausesUntilTheNextPushOrFailure) {
  // Finding nothing marks the reader as paused, which is what lets the next push call the resume
  // hook.
  EXPECT_EQ(read(4), "");
  EXPECT_EQ(resumes_, 0);
  start_push(0, "ab");
  EXPECT_EQ(resumes_, 1);
  start_push(0, "cd");
  EXPECT_EQ(resumes_, 1) << "the reader was not paused any more";
  // The second push still waits for room, yet its bytes are already queued and can be read.
  EXPECT_EQ(read(8), "abcd");

  // Pauses the reader again, so that the failure has someone to wake. The hook carries no error;
  // the next read returns it.
  EXPECT_EQ(read(4), "");
  feed_->fail(CoreError::file_changed());
  EXPECT_EQ(resumes_, 2);
  auto failed = read(4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::FileChanged);
}

TEST_F(BodyFeedTest, ARewindEndsTheRunAndDropsItsBytes) {
  start_push(0, "abc");
  auto waiting = start_push(0, "def");
  auto next_run = std::make_shared<bool>(false);
  asio::co_spawn(
      io_,
      [feed = feed_, next_run]() -> asio::awaitable<void> {
        *next_run = (co_await feed->wait_run_after(0)).has_value();
      },
      asio::detached);
  settle();
  EXPECT_FALSE(*next_run);
  // Leaves "c" and the whole "def" in the queue for the rewind to drop.
  EXPECT_EQ(read(2), "ab");

  feed_->rewind();
  settle();
  EXPECT_EQ(feed_->run(), 1u);
  EXPECT_TRUE(*next_run);
  ASSERT_TRUE(waiting->has_value());
  EXPECT_FALSE(**waiting) << "the waiting push of run 0 learns that its run is over";
  EXPECT_FALSE(**start_push(0, "late")) << "a stale run is refused";
  EXPECT_EQ(read(4), "");

  // Run 0 had already pushed 6 bytes. Were they still counted, these 10 would exceed the length of
  // 10.
  EXPECT_TRUE(**start_push(1, "0123456789")) << "the new run may give the whole length again";
  EXPECT_EQ(read(10), "0123456789");
}

// The transport cancels the feeding side after every answer's head, mostly while it waits for
// another run: that wait ends at once and without an exception, and takes nothing from the feed.
TEST_F(BodyFeedTest, AWaitForTheNextRunEndsQuietlyWhenCancelled) {
  // Compared as a difference below, so the value it starts from does not matter.
  const std::uint64_t thrown = common::detail::cancellations_thrown();
  asio::cancellation_signal cancel;
  // Two levels: the outer optional tells whether the wait has ended, the inner one whether a new
  // run came (a value) or a cancellation (empty).
  std::optional<common::Quiet<>> ended;
  bool threw = false;
  asio::co_spawn(
      io_,
      [feed = feed_, &ended]() -> asio::awaitable<void> {
        ended = co_await feed->wait_run_after(0);
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { threw = !!e; }));
  settle();
  EXPECT_FALSE(ended.has_value());

  // A spawned coroutine reacts by default to terminal cancellation only, so a weaker type would
  // leave the wait running.
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(ended.has_value()) << "the wait ended at once";
  EXPECT_FALSE(ended->has_value());
  EXPECT_FALSE(threw);
  EXPECT_EQ(common::detail::cancellations_thrown() - thrown, 0u);

  // Another waiter still sees the next run.
  std::optional<common::Quiet<>> next;
  asio::co_spawn(
      io_,
      [feed = feed_, &next]() -> asio::awaitable<void> { next = co_await feed->wait_run_after(0); },
      asio::detached);
  settle();
  feed_->rewind();
  settle();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->has_value());
}

TEST_F(BodyFeedTest, TheFirstDataHookRunsOnceForTheFirstBytesOrFailure) {
  const struct {
    const char* name;
    std::function<void()> first;  // what comes first
    bool set_after;               // the hook is set after it
  } cases[] = {
      {"a push", [this] { start_push(0, "ab"); }, false},
      {"a failure", [this] { feed_->fail(CoreError::file_changed()); }, false},
      {"a push before the hook", [this] { start_push(0, "ab"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new feed, since the hook runs once and a failure stays. The replacement
    // has no resume hook, which SetUp gave to the first feed only.
    feed_ = std::make_shared<remote::BodyFeed>(10);
    int calls = 0;
    start_push(0, "");  // nothing queued: not yet
    if (!c.set_after) feed_->on_first_data([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    c.first();
    // Set after the bytes came, the hook has to run right here, as no later event would call it.
    if (c.set_after) feed_->on_first_data([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    start_push(0, "cd");
    feed_->fail(CoreError::cancelled());
    EXPECT_EQ(calls, 1) << "only once";
  }
}

TEST_F(BodyFeedTest, BytesBeyondTheLengthFailTheBody) {
  EXPECT_TRUE(**start_push(0, "123456"));
  // 6 + 5 = 11 bytes exceed the length of 10. The push is refused and the whole body fails, so the
  // read below gets the error although "123456" was taken before.
  EXPECT_FALSE(**start_push(0, "78901"));
  auto failed = read(10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::InvalidInput);
  // The first failure stays.
  feed_->fail(CoreError::cancelled());
  EXPECT_EQ(read(1).error().kind(), CoreError::Kind::InvalidInput);
}

TEST_F(BodyFeedTest, AWaitingPushEndsWhenCancelledAndTheFeedMayGoFirst) {
  start_push(0, "ab");
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(
      io_, [feed = feed_]() -> asio::awaitable<void> { co_await feed->push(0, "cd"); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = !!e; }));
  settle();
  EXPECT_FALSE(aborted);
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(aborted);

  // A coroutine still parked holds the feed: dropping the test's pointer frees nothing early.
  auto parked = start_push(0, "ef");
  // The closure of the parked push owns a second pointer, so the feed lives on and the push keeps
  // waiting.
  feed_.reset();
  settle();
  EXPECT_FALSE(parked->has_value());
}

}  // namespace
}  // namespace zimbrel::core
