/*
 * Table tests for three small value helpers: 64-bit integers as decimal text, a yes or no on Dutch
 * locale tags, and joining a path to a folder.
 */
#include "values/generic_ops.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zimbrel::core {
namespace {

// The smallest value has no positive counterpart in 64 bits, so converting by negating first would
// overflow on it.
TEST(IntToText, DecimalForms) {
  struct Case {
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {1'700'000'000'000'000, "1700000000000000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(int_to_text(c.n), c.text);
  }
}

// The tag is cut at the first '_', '-' or '.', then compared whole and without case: "nl_NL.UTF-8"
// leaves "nl", but '@' cuts nothing.
TEST(IsDutchLocale, LanguagePartDecides) {
  struct Case {
    const char* tag;
    bool dutch;
  } cases[] = {
      {"nl", true},   {"NL", true},   {"nl_NL.UTF-8", true},  {"nl-BE", true},
      {"Nl.x", true}, {"nld", false}, {"en_US.UTF-8", false}, {"n", false},
      {"C", false},   {"", false},    {"nl@euro", false},     {"_nl", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(is_dutch_locale(c.tag), c.dutch);
  }
}

TEST(JoinOwned, RelativeAppendsAbsoluteReplaces) {
  EXPECT_EQ(join_owned("/home/u/Drive", "a.txt"), std::filesystem::path("/home/u/Drive/a.txt"));
  EXPECT_EQ(join_owned("/home/u/Drive/", "a.txt"), std::filesystem::path("/home/u/Drive/a.txt"));
  EXPECT_EQ(join_owned("/home/u/Drive", "/etc/x"), std::filesystem::path("/etc/x"));
}

}  // namespace
}  // namespace zimbrel::core
