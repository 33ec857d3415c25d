#include "values/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\x80\x80", kFffd + kFffd},  // lone continuation bytes
      {"\xC0\xAF", kFffd + kFffd},  // overlong lead is never valid
      {"\xE2\x82", kFffd},          // truncated at the end
      {"\xE2\x82x", kFffd + "x"},   // truncated before ASCII
      {"\xF0\x9F\x98"
       "\xC3\xA9",
       kFffd + "\xC3\xA9"},                                 // truncated before a character
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate: lead, then two strays
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},              // overlong three-byte form
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(TrimWhiteSpace, RemovesTheWhiteSpacePropertyAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"laptop", "laptop"},
      {"  my laptop \t\r\n", "my laptop"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8", "name"},  // NBSP, ideographic space, line sep
      {"\xC2\x85"
       "x\x0B\x0C",
       "x"},                                                       // NEL, vertical tab, form feed
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // ZWSP and BOM are not
      {" a  b ", "a  b"},
      {" \t ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // a byte that is not UTF-8 stops trimming
      {" \xC2", "\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

TEST(NormalizeNameNfc, ComposesWhatCanBeComposedAndLeavesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"", ""},
      {"cafe\xCC\x81", "caf\xC3\xA9"},               // e + U+0301 -> U+00E9
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // composed already
      {"A\xCC\x8A", "\xC3\x85"},                     // A + ring above -> U+00C5
      {"\xE2\x84\xAB", "\xC3\x85"},                  // the Angstrom sign is not NFC
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},              // a compatibility ligature stays
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},  // Hangul jamo compose
      {"e\xCC\x81\xFF", "e\xCC\x81\xFF"},            // not UTF-8: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_name_nfc(c.in), c.out);
    EXPECT_EQ(is_nfc(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace zimbrel::core
