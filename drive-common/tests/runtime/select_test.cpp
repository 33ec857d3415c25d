/*
 * Checks which branch of a selection wins, what it returns, and that the losing branches keep
 * nothing they did not deliver. The fixture starts a selection over four sources as a coroutine,
 * which leaves the winning index and value in Sources for the test to read. Coroutines make
 * progress in settle(), so whatever a test does between two settle() calls reaches a parked
 * selection together. Most tests run once with the throwing waits and once with the quiet ones.
 */
#include "runtime/select.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "coroutine_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/wait_list.hpp"
#include "runtime/wake_signal.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

// The sources of one selection: a shutdown, two channels and a wake-up signal.
struct Sources {
  Sources() {
    auto [t1, r1] = make_channel<int>(4);
    auto [t2, r2] = make_channel<int>(4);
    tx1.emplace(std::move(t1));
    rx1.emplace(std::move(r1));
    tx2.emplace(std::move(t2));
    rx2.emplace(std::move(r2));
  }

  Shutdown shutdown;
  WakeSignal wake;
  // Optional so that a test can destroy a sender, which is how the "channel 1 ended" case ends its
  // channel.
  std::optional<Sender<int>> tx1, tx2;
  std::optional<Receiver<int>> rx1, rx2;
  // What the selection returned.
  std::optional<std::size_t> winner;
  // The outer optional says whether a channel branch won, the inner one what it received: an inner
  // nullopt is a channel that has ended.
  std::optional<std::optional<int>> value;
};

class SelectTest : public CoroutineLoopTest {
 protected:
  // select_from(first, shutdown, channel 1, channel 2, wake) into s.winner / s.value; with
  // `quiet`, over the waits that return Cancelled instead of throwing.
  std::shared_ptr<Outcome> select_four(Sources& s, std::size_t first,
                                       asio::cancellation_signal* cancel = nullptr,
                                       bool quiet = false) {
    // `s` is held by reference, so the Sources must outlive the coroutine started here.
    auto body = [&s, first, quiet]() -> asio::awaitable<void> {
      // Both kinds of wait give this same result type, so the code after the if serves both.
      // Indexes follow the argument order: 0 shutdown, 1 and 2 the channels, 3 the wake-up.
      Selected<void, std::optional<int>, std::optional<int>, void> r;
      if (quiet) {
        auto sel = select_from(first, s.shutdown.wait_quiet(), s.rx1->receive_quiet(),
                               s.rx2->receive_quiet(), s.wake.wait_quiet());
        r = co_await std::move(sel);
      } else {
        auto sel = select_from(first, s.shutdown.wait(), s.rx1->receive(), s.rx2->receive(),
                               s.wake.wait());
        r = co_await std::move(sel);
      }
      s.winner = r.index();
      if (r.index() == 1) s.value = std::get<1>(r);
      if (r.index() == 2) s.value = std::get<2>(r);
    };
    return start(body, cancel);
  }
};

TEST_F(SelectTest, ReturnsTheBranchThatBecameReadyWithItsValue) {
  struct Case {
    std::string name;
    std::function<void(Sources&)> make_ready;
    std::size_t winner;
    std::optional<int> value;
  } cases[] = {
      {"shutdown", [](Sources& s) { s.shutdown.fire(); }, 0, std::nullopt},
      {"channel 1", [](Sources& s) { (void)s.tx1->try_send(11); }, 1, 11},
      {"channel 2", [](Sources& s) { (void)s.tx2->try_send(22); }, 2, 22},
      {"wake", [](Sources& s) { s.wake.notify(); }, 3, std::nullopt},
      {"channel 1 ended", [](Sources& s) { s.tx1.reset(); }, 1, std::nullopt},
  };
  for (bool quiet : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name + (quiet ? ", quiet" : ""));
      Sources s;
      // The counter keeps running across cases, so only its growth from here on is compared.
      const std::uint64_t thrown = detail::cancellations_thrown();
      auto sel = select_four(s, 0, nullptr, quiet);
      settle();
      // The selection has to be parked before make_ready, or the case would test a branch that was
      // ready from the start.
      EXPECT_FALSE(sel->done);
      c.make_ready(s);
      settle();
      ASSERT_TRUE(sel->ok());
      EXPECT_EQ(s.winner, c.winner);
      if (c.winner == 1 || c.winner == 2) {
        // in_place makes c.value the inner optional. For the ended channel this expects a set
        // outer value holding nullopt, which a plain nullopt would not tell apart from no channel
        // branch winning.
        EXPECT_EQ(s.value, std::optional<std::optional<int>>(std::in_place, c.value));
      }
      // Quiet losers end without an exception.
      if (quiet) {
        EXPECT_EQ(detail::cancellations_thrown() - thrown, 0u);
      }
    }
  }
}

// With every branch ready, the first one tried wins and the others keep what they had.
TEST_F(SelectTest, AmongReadyBranchesTheStartingOneWinsAndTheOthersLoseNothing) {
  for (std::size_t n = 0; n < 12; ++n) {
    // Six starting points for four branches also cover indexes past the end, which must wrap: n =
    // 11 gives first = 5 with quiet waits, and branch 1 has to win.
    const std::size_t first = n % 6;
    const bool quiet = n >= 6;
    SCOPED_TRACE(::testing::Message() << first << (quiet ? ", quiet" : ""));
    Sources s;
    s.shutdown.fire();
    ASSERT_EQ(s.tx1->try_send(1), TrySend::Sent);
    ASSERT_EQ(s.tx2->try_send(2), TrySend::Sent);
    s.wake.notify();
    auto sel = select_four(s, first, nullptr, quiet);
    settle();
    ASSERT_TRUE(sel->ok());
    EXPECT_EQ(s.winner, first % 4);

    // Only the winning channel may have given up its item; the other one must still have it
    // queued.
    EXPECT_EQ(s.rx1->try_receive(), s.winner == 1u ? std::nullopt : std::optional<int>(1));
    EXPECT_EQ(s.rx2->try_receive(), s.winner == 2u ? std::nullopt : std::optional<int>(2));
    // The stored wake-up is still there unless its branch won.
    auto w = start([&s]() -> asio::awaitable<void> { co_await s.wake.wait(); });
    settle();
    EXPECT_EQ(w->done, s.winner != 3u);
    // If the wake-up branch won, `w` is still parked and refers to `s`. This lets it finish before
    // `s` is destroyed at the end of the round.
    s.wake.notify();
    settle();
  }
}

// An item and the shutdown arrive together while the select waits: both branches are woken
// before either runs. Whichever wins, the item is received exactly once.
TEST_F(SelectTest, ItemArrivingWithTheWinnerStaysQueued) {
  // Four rounds pair both arrival orders with both kinds of wait: the item comes first in rounds 0
  // and 2, and rounds 2 and 3 are quiet.
  for (int n = 0; n < 4; ++n) {
    const bool item_first = n % 2 == 0;
    const bool quiet = n >= 2;
    SCOPED_TRACE(::testing::Message() << item_first << (quiet ? ", quiet" : ""));
    Sources s;
    auto sel = select_four(s, 0, nullptr, quiet);
    settle();
    if (item_first) {
      ASSERT_EQ(s.tx1->try_send(5), TrySend::Sent);
    }
    s.shutdown.fire();
    if (!item_first) {
      ASSERT_EQ(s.tx1->try_send(5), TrySend::Sent);
    }
    settle();
    ASSERT_TRUE(sel->ok());
    // The source that fired first wins, although the selection starts at branch 0 and has not run
    // between the two events.
    EXPECT_EQ(s.winner, item_first ? 1u : 0u);
    if (s.winner == 0u) {
      EXPECT_EQ(s.rx1->try_receive(), 5);
    } else {
      EXPECT_EQ(s.value, std::optional<int>(5));
      EXPECT_EQ(s.rx1->try_receive(), std::nullopt);
    }
  }
}

TEST_F(SelectTest, LosingAcquireKeepsNoPermit) {
  Semaphore sem(1);
  Shutdown shutdown;
  shutdown.fire();
  std::optional<std::size_t> winner;
  auto sel = start([&]() -> asio::awaitable<void> {
    // Both branches can complete at once here: the shutdown has fired and the one permit is free.
    auto r = co_await select(shutdown.wait(), sem.acquire());
    winner = r.index();
  });
  settle();
  ASSERT_TRUE(sel->ok());
  EXPECT_EQ(winner, 0u);
  // A permit taken by the losing branch would leave 0 here.
  EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SelectTest, CancelledSelectThrowsAndLaterItemsStillArrive) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "throwing");
    Sources s;
    asio::cancellation_signal cancel;
    auto sel = select_four(s, 0, &cancel, quiet);
    settle();
    // Read after the selection has parked, so that only exceptions caused by the cancellation
    // count.
    const std::uint64_t thrown = detail::cancellations_thrown();
    cancel.emit(asio::cancellation_type::terminal);
    // Sent after the cancellation but before the coroutine runs again. The dying receive must not
    // swallow the item.
    ASSERT_EQ(s.tx1->try_send(9), TrySend::Sent);
    settle();
    EXPECT_TRUE(sel->aborted());
    EXPECT_EQ(s.rx1->try_receive(), 9);
    // Quiet branches leave one exception in all: the select's own.
    if (quiet) {
      EXPECT_EQ(detail::cancellations_thrown() - thrown, 1u);
    }
  }
}

TEST_F(SelectTest, DisabledBranchNeverWins) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "throwing");
    Shutdown shutdown;
    std::optional<std::size_t> winner;
    auto sel = start([&]() -> asio::awaitable<void> {
      if (quiet) {
        auto r = co_await select(never_quiet<int>(), shutdown.wait_quiet());
        winner = r.index();
      } else {
        auto r = co_await select(never<int>(), shutdown.wait());
        winner = r.index();
      }
    });
    settle();
    // The disabled branch stands first, so it would win here if it could ever complete.
    EXPECT_FALSE(sel->done);
    shutdown.fire();
    settle();
    ASSERT_TRUE(sel->ok());
    EXPECT_EQ(winner, 1u);
  }
}

TEST_F(SelectTest, BranchThatThrowsFirstMakesSelectThrow) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("branch failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call to failing() itself, before select had a branch to await.
    co_return 0;
  };
  Shutdown shutdown;
  std::string caught;
  auto sel = start([&]() -> asio::awaitable<void> {
    try {
      co_await select(failing(), shutdown.wait());
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  settle();
  // The exception is caught inside the coroutine, so the coroutine itself ends normally.
  EXPECT_TRUE(sel->ok());
  EXPECT_EQ(caught, "branch failed");
}

}  // namespace
}  // namespace zimbrel::common
