#include "runtime/quiet.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coroutine_loop.hpp"
#include "fake_clock.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/wake_signal.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CoroutineLoopTest;
using testing::FakeClock;

// Each quiet wait cancelled while it waits returns Cancelled without an exception. When what it
// waited for arrives together with the cancellation, it takes nothing: the next wait gets it.
TEST_F(CoroutineLoopTest, ACancelledQuietWaitReturnsCancelledAndTakesNothing) {
  FakeClock fake;
  RealClock real;
  Shutdown shutdown;
  WakeSignal wake;
  auto [tx, rx] = make_channel<int>(2);
  Interval interval(fake, 1s);
  struct Case {
    std::string name;
    std::function<asio::awaitable<Quiet<>>()> wait;
    // Makes the wait ready just before the cancellation reaches it; none: not raced.
    std::function<void()> race;
    // After the cancelled wait: what it would have taken is still there.
    std::function<bool()> kept;
  };
  auto first_tick = [&] {
    bool ticked = false;
    start([&]() -> asio::awaitable<void> {
      co_await interval.tick();
      ticked = true;
    });
    settle();
    return ticked;
  };
  ASSERT_TRUE(first_tick());
  const Case cases[] = {
      {"shutdown", [&] { return shutdown.wait_quiet(); }, nullptr, nullptr},
      {"wake signal", [&] { return wake.wait_quiet(); }, [&] { wake.notify(); },
       [&] { return wake.has_stored(); }},
      {"channel",
       [&rx = rx]() -> asio::awaitable<Quiet<>> {
         auto got = co_await rx.receive_quiet();
         if (!got) co_return cancelled();
         co_return Quiet<>{};
       },
       [&tx = tx] { ASSERT_EQ(tx.try_send(7), TrySend::Sent); },
       [&rx = rx] { return rx.try_receive() == std::optional<int>(7); }},
      {"fake clock", [&] { return fake.sleep_for_quiet(1h); }, nullptr,
       [&] { return fake.sleepers() == 0; }},
      {"real clock", [&] { return real.sleep_for_quiet(1h); }, nullptr, nullptr},
      {"interval", [&] { return interval.tick_quiet(); }, [&] { fake.advance(1s); }, first_tick},
      {"never", [] { return never_quiet(); }, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Quiet<>> got;
    asio::cancellation_signal cancel;
    const std::uint64_t thrown = detail::cancellations_thrown();
    auto waiter = start(
        [&]() -> asio::awaitable<void> {
          auto wait = c.wait();
          got = co_await std::move(wait);
        },
        &cancel);
    settle();
    EXPECT_FALSE(waiter->done);
    if (c.race) c.race();
    cancel.emit(asio::cancellation_type::terminal);
    ctx_.restart();
    ctx_.run();  // also until a real timer is gone
    ASSERT_TRUE(waiter->ok());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(detail::cancellations_thrown() - thrown, 0u);
    if (c.kept) {
      EXPECT_TRUE(c.kept());
    }
  }
}

// The throwing forms stay as they were: operation_aborted when cancelled.
TEST_F(CoroutineLoopTest, OrThrowTurnsCancelledIntoOperationAborted) {
  auto quiet_value = [](bool cancel) -> asio::awaitable<Quiet<int>> {
    if (cancel) co_return cancelled();
    co_return 5;
  };
  std::optional<int> got;
  auto fine = start([&]() -> asio::awaitable<void> {
    auto loud = or_throw(quiet_value(false));
    got = co_await std::move(loud);
  });
  auto aborted = start([&]() -> asio::awaitable<void> {
    auto loud = or_throw(quiet_value(true));
    (void)co_await std::move(loud);
  });
  settle();
  EXPECT_TRUE(fine->ok());
  EXPECT_EQ(got, 5);
  EXPECT_TRUE(aborted->aborted());
}

}  // namespace
}  // namespace zimbrel::common
