// Selections cancelled while they complete, on the real two-thread runtime: a shutdown fired
// from another thread, or a cancellation posted from outside, at random moments. Every round
// must end, with the right winner, and no item may be lost or taken twice. Rounds are bounded
// by count; the random moments come from a fixed seed.
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::common {
namespace {

using std::chrono::microseconds;

// Far beyond any passing round; only a hang reaches it.
constexpr auto kHangGuard = std::chrono::seconds(30);

void pause_for(std::mt19937& rng, unsigned max_us) {
  auto us = rng() % (max_us + 1);
  if (us > 0) std::this_thread::sleep_for(microseconds(us));
}

// What one round's consumer took, in order.
struct Taken {
  std::vector<int> items;
};

// The push channel's shape: each read waits in its own select against a short timer.
asio::awaitable<void> read_with_deadlines(Receiver<int>& rx, Taken& taken, std::uint32_t seed) {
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
    taken.items.push_back(*item);
  }
}

// Every item sent is either taken or still queued, once each and in order.
void expect_each_item_once(const Taken& taken, Receiver<int>& rx, int sent) {
  std::vector<int> all = taken.items;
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
    Taken taken;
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

}  // namespace
}  // namespace zimbrel::common
