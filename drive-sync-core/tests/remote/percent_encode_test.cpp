/*
 * Checks percent_encode against a table of strings: ASCII letters, digits and -._~ pass through,
 * while other bytes, NUL and UTF-8 bytes included, each become a percent sign and two upper-case
 * hex digits.
 */
#include "remote/percent_encode.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core::remote {
namespace {

TEST(PercentEncode, KeepsUnreservedBytesAndEncodesEveryOther) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a+b/c=", "a%2Bb%2Fc%3D"},
      {"abc-._~", "abc-._~"},
      {"AZaz09", "AZaz09"},
      {"é", "%C3%A9"},
      {"a b", "a%20b"},
      {"", ""},
      {std::string("\0\xff", 2), "%00%FF"},
      {"%", "%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode(c.in), c.out);
  }
}

}  // namespace
}  // namespace zimbrel::core::remote
