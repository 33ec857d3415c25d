#include "engine/base/wait_for_work.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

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

}  // namespace
}  // namespace zimbrel::core::engine
