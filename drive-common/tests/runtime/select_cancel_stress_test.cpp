// Selections cancelled while they complete: a shutdown fired from another thread, or a
// cancellation posted from outside, at random moments, mostly on the real two-thread runtime.
// Every round must end, with the right winner, and no item may be lost or taken twice. Rounds
// are bounded by count; the random moments come from a fixed seed.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "coroutine_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;

using std::chrono::microseconds;

// Far beyond any passing round; only a hang reaches it.
constexpr auto kHangGuard = std::chrono::seconds(30);

void pause_for(std::mt19937& rng, unsigned max_us) {
  auto us = rng() % (max_us + 1);
  if (us > 0) std::this_thread::sleep_for(microseconds(us));
}

// The push channel's shape: each read waits in its own select against a short timer.
asio::awaitable<void> read_with_deadlines(Receiver<int>& rx, std::vector<int>& taken,
                                          std::uint32_t seed) {
  RealClock clock;
  std::minstd_rand rng(seed);
  for (;;) {
    auto receive = rx.receive();
    auto deadline = clock.sleep_for(microseconds(rng() % 200));
    auto race = select(std::move(receive), std::move(deadline));
    auto got = co_await std::move(race);
    if (got.index() != 0) continue;
    auto item = std::get<0>(std::move(got));
    if (!item) co_return;
    taken.push_back(*item);
  }
}

// Every item sent is either taken or still queued, once each and in order.
void expect_each_item_once(const std::vector<int>& taken, Receiver<int>& rx, int sent) {
  std::vector<int> all = taken;
  while (auto rest = rx.try_receive()) all.push_back(*rest);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(sent));
  for (int i = 0; i < sent; ++i) ASSERT_EQ(all[i], i);
}

TEST(SelectCancelStress, NestedSelectsEndWhenShutdownFiresFromAnotherThread) {
  constexpr int kRounds = 3000;
  Runtime rt;
  std::mt19937 rng(20240514);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Shutdown shutdown;
    auto [tx, rx] = make_channel<int>(16);
    std::vector<int> taken;
    std::promise<std::size_t> winner;
    auto body = [&, seed = static_cast<std::uint32_t>(rng())]() -> asio::awaitable<void> {
      auto stop = shutdown.wait();
      auto reads = read_with_deadlines(rx, taken, seed);
      auto race = select(std::move(stop), std::move(reads));
      auto r = co_await std::move(race);
      winner.set_value(r.index());
    };
    auto ended = winner.get_future();
    JoinHandle task = rt.spawn(body());
    int sent = 0;
    for (int i = 0; i < 3; ++i) {
      pause_for(rng, 100);
      if (tx.try_send(sent) == TrySend::Sent) ++sent;
    }
    shutdown.fire();
    ASSERT_EQ(ended.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(ended.get(), 0u);
    EXPECT_TRUE(rt.block_on(task.join()));
    expect_each_item_once(taken, rx, sent);
  }
}

asio::awaitable<void> wait_for(Shutdown shutdown) { co_await shutdown.wait(); }

asio::awaitable<void> ended(asio::awaitable<bool> join) { (void)co_await std::move(join); }

// A waiter woken from a thread outside its context while that context ends: the context's
// thread destroys it as soon as the select is over, which may be before the waker has returned.
// The waker is the test thread firing a shutdown, or a runtime's task ending, which wakes the
// coroutine joining it.
TEST(SelectCancelStress, WakerOnAnotherThreadAsTheWaitersContextEnds) {
  constexpr int kRounds = 1000;
  Runtime rt;
  for (bool by_task : {false, true}) {
    SCOPED_TRACE(by_task ? "task joined" : "shutdown fired");
    std::mt19937 rng(9001);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      Shutdown shutdown;
      JoinHandle task = by_task ? rt.spawn(wait_for(shutdown)) : JoinHandle();
      std::optional<std::size_t> winner;
      std::thread owner([&] {
        asio::io_context io;
        auto body = [&]() -> asio::awaitable<void> {
          auto waited = by_task ? ended(task.join()) : shutdown.wait();
          auto idle = never();
          auto race = select(std::move(waited), std::move(idle));
          winner = (co_await std::move(race)).index();
        };
        asio::co_spawn(io, body(), asio::detached);
        io.run();
      });
      pause_for(rng, 200);
      shutdown.fire();
      owner.join();
      EXPECT_EQ(winner, 0u);
    }
  }
}

// The end of one cancellable round: carries the round's cancellation slot and names no executor.
struct RoundEnd {
  using cancellation_slot_type = asio::cancellation_slot;

  std::shared_ptr<asio::cancellation_signal> cancel;
  std::shared_ptr<std::promise<void>> ended;

  cancellation_slot_type get_cancellation_slot() const noexcept { return cancel->slot(); }
  void operator()(std::exception_ptr) { ended->set_value(); }
};

// How one select of the round below ended.
struct SelectEnd {
  bool aborted = false;
  std::size_t winner = 0;
  std::optional<int> value;  // a channel branch's item
};

// Each round a select waits on two channels and a semaphore on a strand of the runtime, while
// the test thread makes some of them ready and cancels the select at random moments. The select
// either is aborted or returns a branch that was made ready; what it returns is taken, and
// everything else stays where it was. When branches were ready before the select began and
// nothing changed while it started, the first of them in its rotation wins.
TEST(SelectCancelStress, SelectCancelledFromOutsideWhileItsBranchesComplete) {
  constexpr int kRounds = 2000;
  Runtime rt;
  std::mt19937 rng(77031);
  int completed = 0;
  int aborted = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto [tx1, rx1] = make_channel<int>(4);
    auto [tx2, rx2] = make_channel<int>(4);
    Semaphore sem(1);
    std::optional<SemaphorePermit> held = sem.try_acquire();
    const std::size_t first = rng() % 3;
    // Odd rounds: branches made ready before the select begins, only the cancellation races.
    const bool ready_before = round % 2 == 1;
    bool ready[3] = {false, false, false};
    auto make_ready = [&](std::size_t branch) {
      if (branch == 0) {
        ASSERT_EQ(tx1.try_send(round * 2), TrySend::Sent);
      } else if (branch == 1) {
        ASSERT_EQ(tx2.try_send(round * 2 + 1), TrySend::Sent);
      } else {
        held.reset();
      }
      ready[branch] = true;
    };
    const unsigned mask = rng() % 8;
    if (ready_before) {
      for (std::size_t b = 0; b < 3; ++b) {
        if (mask & (1u << b)) make_ready(b);
      }
    }

    SelectEnd end;
    auto body = [&]() -> asio::awaitable<void> {
      try {
        auto race = select_from(first, rx1.receive(), rx2.receive(), sem.acquire());
        auto r = co_await std::move(race);
        end.winner = r.index();
        if (r.index() == 0) end.value = std::get<0>(r);
        if (r.index() == 1) end.value = std::get<1>(r);
      } catch (const boost::system::system_error& e) {
        end.aborted = e.code() == asio::error::operation_aborted;
      }
    };
    auto strand = asio::make_strand(rt.executor());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto ended = std::make_shared<std::promise<void>>();
    auto round_over = ended->get_future();
    asio::co_spawn(strand, body(), RoundEnd{cancel, ended});

    // The cancellation lands at a random point among the sends.
    const unsigned cancel_at = rng() % 4;
    for (unsigned step = 0; step < 4; ++step) {
      pause_for(rng, 30);
      if (step == cancel_at) {
        asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
      } else if (!ready_before && (mask & (1u << step))) {
        make_ready(step);
      }
    }
    ASSERT_EQ(round_over.wait_for(kHangGuard), std::future_status::ready);
    held.reset();

    std::optional<int> left1 = rx1.try_receive();
    std::optional<int> left2 = rx2.try_receive();
    if (end.aborted) {
      ++aborted;
    } else {
      ++completed;
      ASSERT_LT(end.winner, 3u);
      EXPECT_TRUE(ready[end.winner]) << "branch " << end.winner << " won without being ready";
      if (ready_before && mask != 0) {
        std::size_t expected = first;
        while (!ready[expected]) expected = (expected + 1) % 3;
        EXPECT_EQ(end.winner, expected);
      }
    }
    // Each item was either returned by the select or is still queued, never both.
    const bool took1 = !end.aborted && end.winner == 0;
    const bool took2 = !end.aborted && end.winner == 1;
    EXPECT_EQ(took1 ? end.value : left1, ready[0] ? std::optional<int>(round * 2) : std::nullopt);
    EXPECT_EQ(took2 ? end.value : left2,
              ready[1] ? std::optional<int>(round * 2 + 1) : std::nullopt);
    if (took1 || took2) {
      EXPECT_EQ(took1 ? left1 : left2, std::nullopt);
    }
    EXPECT_EQ(sem.available(), 1u);  // the winner's permit came back; a loser kept none
  }
  // Both ends happened often enough for the rounds to mean something.
  EXPECT_GT(completed, kRounds / 10);
  EXPECT_GT(aborted, kRounds / 10);
}

}  // namespace
}  // namespace zimbrel::common
