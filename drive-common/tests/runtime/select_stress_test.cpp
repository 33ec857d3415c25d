// Selections on the real two-thread runtime while items, wake-ups and the selection itself
// race: nothing may be lost or received twice.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "coroutine_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/wake_signal.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;

// Three producers of 2000 items each, so the consumer has to count 6000.
constexpr std::uint64_t kProducers = 3;
constexpr std::uint64_t kPerProducer = 2000;

asio::awaitable<void> produce(Sender<std::uint64_t> tx, std::uint64_t id) {
  for (std::uint64_t i = 0; i < kPerProducer; ++i) {
    // The shift binds tighter than the or: the producer goes into the upper half and the sequence
    // number into the lower 32 bits. Producer 2 at i = 5 sends 0x200000005, which consume() splits
    // again.
    bool sent = co_await tx.send(id << 32 | i);
    if (!sent) co_return;
  }
}

TEST(SelectUnderLoad, EveryItemArrivesOnceAndInOrderWhileAnotherBranchKeepsWinning) {
  Runtime rt;
  auto [tx, rx] = make_channel<std::uint64_t>(8);
  WakeSignal noise;
  std::atomic<bool> stop_noise{false};
  std::thread noisy([&] {
    while (!stop_noise.load()) {
      noise.notify();
      std::this_thread::yield();
    }
  });
  std::vector<JoinHandle> producers;
  // Each producer holds its own copy of tx. The test's own sender is dropped in the next
  // statement, since the channel could not end while it lived and consume() would never leave its
  // loop.
  for (std::uint64_t id = 0; id < kProducers; ++id) producers.push_back(rt.spawn(produce(tx, id)));
  { auto last_sender_here = std::move(tx); }

  struct Tally {
    std::vector<std::uint64_t> next = std::vector<std::uint64_t>(kProducers, 0);
    std::uint64_t items = 0;
    std::uint64_t wakes = 0;
    std::uint64_t out_of_order = 0;
  };
  auto consume = [&]() -> asio::awaitable<Tally> {
    Tally t;
    for (std::size_t turn = 0;; ++turn) {
      // The starting branch alternates, so a signal that is nearly always ready cannot keep the
      // channel from its turn.
      auto r = co_await select_from(turn % 2, noise.wait(), rx.receive());
      if (r.index() == 0) {
        ++t.wakes;
        continue;
      }
      auto item = std::get<1>(r);
      if (!item) break;  // every producer is done and the queue is empty
      auto id = *item >> 32;
      auto seq = *item & 0xffffffffu;
      if (seq != t.next[id]) ++t.out_of_order;
      // Continuing from the number just seen counts a gap once: with 5 expected, 7 adds one error
      // and 8 is expected next.
      t.next[id] = seq + 1;
      ++t.items;
    }
    co_return t;
  };
  Tally t = rt.block_on(consume());
  stop_noise = true;
  noisy.join();
  for (auto& p : producers) EXPECT_TRUE(rt.block_on(p.join()));

  EXPECT_EQ(t.items, kProducers * kPerProducer);
  EXPECT_EQ(t.out_of_order, 0u);
  for (std::uint64_t id = 0; id < kProducers; ++id) EXPECT_EQ(t.next[id], kPerProducer) << id;
  // Without a single wake-up won, the channel would have had no competition and the other checks
  // would prove little.
  EXPECT_GT(t.wakes, 0u);
}

}  // namespace
}  // namespace zimbrel::common
