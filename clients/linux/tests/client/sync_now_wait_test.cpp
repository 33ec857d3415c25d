// sync-now --wait in the engine's own process when the engine never goes quiet: the wait gives
// up after an hour of the api's clock, the status line is printed, and the command fails.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "commands.hpp"
#include "core_api_test.hpp"
#include "engine/engine.hpp"
#include "fake_clock.hpp"

namespace zimbrel::client {
namespace {

using namespace std::chrono_literals;

class SyncNowWaitTest : public zimbrel::testing::CoreApiTest {};

TEST_F(SyncNowWaitTest, AWaitThatGivesUpAfterAnHourPrintsTheStatusThenFails) {
  const core::ConnectionId id = add_connection();
  auto wait_clock = std::make_shared<zimbrel::testing::FakeClock>();
  core::api::CoreSeams stepped = seams();
  stepped.clock = wait_clock;
  open_api(config(), stepped);
  ASSERT_TRUE(session(id)->engine);
  core::engine::TransferWake& wake = *session(id)->engine->wake;

  ParsedArgs words;
  words.positionals = {id.to_string()};
  words.options = {{"wait", std::nullopt}};
  const auto start = wait_clock->now();
  ::testing::internal::CaptureStdout();
  wake.uploading.store(true);  // a job that never ends
  auto done = std::async(std::launch::async, [&] { return sync_now_command(*api_, words); });
  bool bounded = true;
  while (done.wait_for(0s) != std::future_status::ready) {
    // Past the bound the job is let go, so that the command ends and the test fails.
    bounded = wait_clock->now() - start < 3700s;
    // The idle upload worker clears the flag when it finds no row: set it again each step.
    wake.uploading.store(bounded);
    if (wait_clock->sleepers() > 0) wait_clock->advance(1s);
  }
  wake.uploading.store(false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const CommandResult result = done.get();
  EXPECT_TRUE(bounded) << "the wait did not give up";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "still syncing after one hour");
  EXPECT_EQ(out.rfind(id.to_string().substr(0, 8) + "  ", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_GE(wait_clock->now() - start, 3600s);
}

}  // namespace
}  // namespace zimbrel::client
