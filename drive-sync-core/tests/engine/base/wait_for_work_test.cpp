#include "engine/base/wait_for_work.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "engine_record_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_list.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;

class WaitForWorkTest : public core::testing::EngineRecordTest {
 protected:
  common::Runtime runtime_;
  common::WakeSignal wake_;
  common::Shutdown shutdown_;
};

// The idle wait ends with every tick, so its losing branches must cost no unwinding.
TEST_F(WaitForWorkTest, EndsAsItShouldWithoutThrowing) {
  const struct {
    const char* name;
    std::function<void()> make_ready;
    common::Clock::Duration sleep;
    WorkWait ends;
  } cases[] = {
      {"a stored wake-up", [this] { wake_.notify(); }, 1h, WorkWait::Woken},
      {"the sleep is over", [] {}, 0s, WorkWait::Woken},
      {"shutdown", [this] { shutdown_.fire(); }, 1h, WorkWait::Shutdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every draw of the order in which ready branches are tried.
    for (std::uint64_t first = 0; first < 3; ++first) {
      random_->script({first});
      c.make_ready();
      const std::uint64_t before = common::detail::cancellations_thrown();
      const WorkWait ended = runtime_.block_on(wait_for_work(*shared_, c.sleep, wake_, shutdown_));
      EXPECT_EQ(ended, c.ends) << "first " << first;
      EXPECT_EQ(common::detail::cancellations_thrown() - before, 0u) << "first " << first;
    }
  }
}

// A kept look answers only while no write, no change of how the worker looks and no due time
// can have made a row startable; once it fails it is gone.
TEST(KeptIdleLook, HoldsUntilAWriteTheClockOrTheWayOfLookingChanges) {
  const store::ChangeStamp stamp{.data_version = 3, .own_changes = 10};
  const Micros at = 1'000'000'000;
  const Micros due = at + 5'000'000;
  const struct {
    const char* name;
    store::ChangeStamp stamp;
    unsigned how;
    Micros now;
    std::optional<std::chrono::microseconds> wait;
  } cases[] = {
      {"nothing changed", stamp, 1, at + 1'000'000, 4s},
      {"at the time it was read", stamp, 1, at, 5s},
      {"the clock reached the next due time", stamp, 1, due, std::nullopt},
      {"the clock went back", stamp, 1, at - 1, std::nullopt},
      {"this connection wrote", {.data_version = 3, .own_changes = 11}, 1, at, std::nullopt},
      {"another connection committed", {.data_version = 4, .own_changes = 10}, 1, at, std::nullopt},
      {"the worker looks another way", stamp, 0, at, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptIdleLook kept;
    EXPECT_EQ(kept.wait(stamp, 1, at), std::nullopt) << "nothing kept yet";
    kept.keep(stamp, {.read_at = at, .next_due = due, .how = 1});
    EXPECT_EQ(kept.wait(c.stamp, c.how, c.now), c.wait);
    if (!c.wait) {
      EXPECT_EQ(kept.wait(stamp, 1, at), std::nullopt) << "dropped";
    }
  }

  KeptIdleLook kept;
  kept.keep(stamp, {.read_at = at, .next_due = std::nullopt, .how = 0});
  EXPECT_EQ(kept.wait(stamp, 0, at + 7'200'000'000), std::optional(kLongestIdleWait))
      << "nothing due later: held for any time";
}

}  // namespace
}  // namespace zimbrel::core::engine
