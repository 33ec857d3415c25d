/*
 * Checks two byte-level text helpers: utf8_lossy turns arbitrary bytes into valid UTF-8, and
 * cut_at_char_boundary shortens text to a number of bytes without splitting a character.
 */
#include "values/text_cut.hpp"

#include <gtest/gtest.h>

#include <string>

#include "values/unicode_text.hpp"

namespace zimbrel::core::store {
namespace {

// U+FFFD takes three bytes, so replacing a stray byte makes the text longer; a byte limit has to
// be applied after the replacement.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(TextCutTest, LossyUtf8ReplacesEachMaximalIllFormedPart) {
  // Some literals are split after a hex escape because the escape would otherwise take in a
  // following letter such as 'b' as another digit.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xC3", kFffd},  // truncated at the end
      {"\xE2\x82"
       "x",
       kFffd + "x"},                                        // truncated prefix: one replacement
      {"\xF0\x9F\x98", kFffd},                              // three of four bytes
      {"\xC0\xAF", kFffd + kFffd},                          // overlong lead: each byte on its own
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\x80\x80", kFffd + kFffd},                          // stray continuation bytes
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // PrintToString escapes the ill-formed bytes, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

// The limit is an upper bound in bytes. With "a", a four-byte character and a limit of 4, three of
// its bytes would fit, so the cut falls back to 1.
TEST(TextCutTest, CutEndsAtACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string smile = "\xF0\x9F\x98\x80";
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + euro, 3, "ab"},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro, 5, "ab" + euro},
      {"a" + smile + "z", 4, "a"},
      {"a" + smile + "z", 5, "a" + smile},
      {euro, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " max " + std::to_string(c.max));
    EXPECT_EQ(cut_at_char_boundary(c.in, c.max), c.out);
  }
}

}  // namespace
}  // namespace zimbrel::core::store
