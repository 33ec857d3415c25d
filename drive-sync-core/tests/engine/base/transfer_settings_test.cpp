/*
 * Checks how load_transfer_settings carries the paused, limit_up and limit_down texts from the
 * settings table into the scheduler's pause bits, limits and bucket rates. Values that cannot be
 * parsed fall back to defaults, whereas a failed read changes nothing.
 */
#include "engine/base/transfer_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine_record_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

// Bits the status reads besides the setting's; loading never touches them.
constexpr std::uint8_t kOtherPauseBits = 0b110;

class TransferSettingsTest : public core::testing::EngineRecordTest {
 protected:
  // Deleting first lets a case replace or remove the previous one's value; nullopt leaves the key
  // absent.
  void set(const char* key, const std::optional<std::string>& text) {
    exec(std::string("DELETE FROM settings WHERE key='") + key + "'");
    if (text) exec(std::string("INSERT INTO settings VALUES ('") + key + "','" + *text + "')");
  }
  scheduler::Scheduler& scheduler() { return *shared_->scheduler; }
};

TEST_F(TransferSettingsTest, LoadsThePauseBitTheLimitsAndTheRates) {
  // Only the exact text "1" pauses. A limit may have a plus sign, but a minus sign, suffix,
  // leading space or 2^32 gives the default. Rates are the limit times 1024, so 5 becomes 5120,
  // while a fixed 0 still gets 1024. Automatic and default limits have rate 0.
  struct Case {
    std::optional<std::string> paused, limit_up, limit_down;
    bool pauses;
    scheduler::TransferLimit up, down;
    std::uint64_t up_rate, down_rate;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, {}, {}, 0, 0},
      {"1", "0", "+5", true, scheduler::TransferLimit::fixed(0), scheduler::TransferLimit::fixed(5),
       1024, 5120},
      {"1 ", "auto", "", false, scheduler::TransferLimit::automatic(), {}, 0, 0},
      {"true", "-1", "4294967296", false, {}, {}, 0, 0},
      {"0", "5k", " 5", false, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paused.value_or("(none)") + " " + c.limit_up.value_or("(none)") + " " +
                 c.limit_down.value_or("(none)"));
    set("paused", c.paused);
    set("limit_up", c.limit_up);
    set("limit_down", c.limit_down);
    // Start from the opposite of the expected bit 0, so both setting and clearing show.
    scheduler().paused = kOtherPauseBits | (c.pauses ? 0 : scheduler::kPausedBySetting);
    // 99 matches no expected rate, so even an expected 0 proves that the rate was written.
    scheduler().upload_bucket.rate = 99;
    scheduler().download_bucket.rate = 99;

    load_transfer_settings(*shared_);

    EXPECT_EQ(scheduler().paused.load(),
              kOtherPauseBits | (c.pauses ? scheduler::kPausedBySetting : 0));
    EXPECT_EQ(scheduler::current_limits(scheduler()), std::make_pair(c.up, c.down));
    EXPECT_EQ(scheduler().upload_bucket.rate.load(), c.up_rate);
    EXPECT_EQ(scheduler().download_bucket.rate.load(), c.down_rate);
  }
}

TEST_F(TransferSettingsTest, FailedReadLeavesThePreviousSettings) {
  set("paused", "1");
  set("limit_up", "7");
  // This first load sets the state that the failed one must preserve.
  load_transfer_settings(*shared_);
  ASSERT_EQ(scheduler().paused.load(), scheduler::kPausedBySetting);

  // The first two reads succeed; the third finds a value that is not text.
  set("paused", "0");
  set("limit_up", "9");
  exec("INSERT INTO settings VALUES ('limit_down', x'35')");
  load_transfer_settings(*shared_);

  // The new "0" and "9" were readable but are not applied, so the settings take effect together or
  // not at all.
  EXPECT_EQ(scheduler().paused.load(), scheduler::kPausedBySetting);
  EXPECT_EQ(scheduler::current_limits(scheduler()),
            std::make_pair(scheduler::TransferLimit::fixed(7), scheduler::TransferLimit{}));
  EXPECT_EQ(scheduler().upload_bucket.rate.load(), 7u * 1024);
  EXPECT_EQ(scheduler().download_bucket.rate.load(), 0u);
}

}  // namespace
}  // namespace zimbrel::core::engine
