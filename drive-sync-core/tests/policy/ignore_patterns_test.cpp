/*
 * Checks the list of file names treated as junk and the parser for the size limit. The built-in
 * patterns are compiled together with the user's setting into one list, and a name is junk as soon
 * as one pattern matches. Both parts go through the same lower-casing, so letter case in names and
 * settings doesn't matter.
 */
#include "policy/ignore_patterns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "policy/load_exclusions.hpp"

namespace zimbrel::core::policy {
namespace {

TEST(BuiltinExclusionPatterns, ComeFirstInTheirOrderThenTheSetting) {
  const IgnorePatterns none = builtin_exclusion_patterns("");
  EXPECT_EQ(none.patterns,
            (std::vector<CompiledPattern>{U".ds_store", U"thumbs.db", U"desktop.ini", U"~$*",
                                          U"*.tmp", U".~lock.*", U"._*", U".zimbrel", U"icon",
                                          U".*.sw?", U"*~", U"#*#", U".#*"}));

  // Semicolons and newlines both separate patterns, blanks around them are trimmed and empty
  // pieces vanish. Three patterns remain, placed from index 13 on, after the built-in ones.
  const IgnorePatterns user = builtin_exclusion_patterns("  *.bak;\n\n*.swp ;\nbuild  ");
  ASSERT_EQ(user.patterns.size(), 16u);
  EXPECT_EQ(std::vector<CompiledPattern>(user.patterns.begin() + 13, user.patterns.end()),
            (std::vector<CompiledPattern>{U"*.bak", U"*.swp", U"build"}));

  std::string many;
  for (int i = 0; i < 300; ++i) many += "p" + std::to_string(i) + "\n";
  const IgnorePatterns cut = builtin_exclusion_patterns(many);
  // The limit applies to the user's patterns alone: of 300 the first 256 are kept, p0 to p255, and
  // the built-in ones don't use up any of it.
  ASSERT_EQ(cut.patterns.size(), 13u + kMaxIgnorePatterns);
  EXPECT_EQ(cut.patterns.back(), U"p255");
}

TEST(BuiltinExclusionPatterns, RecogniseTheUsualJunk) {
  const IgnorePatterns builtin = builtin_exclusion_patterns("");
  // The near misses show how tight the patterns are. "*.tmp" needs the dot, so ".tmp" is junk and
  // "tmp" is not; "#*#" needs both ends, so "#1 notes.txt" is kept.
  struct Case {
    const char* name;
    bool junk;
  } cases[] = {
      {".DS_Store", true},
      {"thumbs.DB", true},
      {"Desktop.ini", true},
      {"~$budget.xlsx", true},
      {"REPORT.TMP", true},
      {".tmp", true},
      {".~lock.notes.odt#", true},
      {"._photo.jpg", true},
      {"_photo.jpg", false},
      {".zimbrel", true},
      {"Icon", true},
      {"icon", true},
      {"Icon\r", false},
      {"notes.txt", false},
      {"tmp", false},
      // Editors' swap, backup, auto-save and lock files.
      {".notes.txt.swp", true},
      {".notes.txt.swo", true},
      {"notes.txt~", true},
      {"#notes.txt#", true},
      {".#notes.txt", true},
      {"notes.swp.txt", false},
      {"~notes.txt", false},
      {"#1 notes.txt", false},
      {".notes.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(builtin.matches(c.name), c.junk);
  }
}

// White space is not trimmed, so "1000 " is no limit at all. Zero is a real limit and differs from
// none. One above UINT64_MAX gives none and doesn't wrap to 0.
TEST(ParseMaxSize, AcceptsDigitsWithAnOptionalPlusOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"1000", 1000},
      {"+1000", 1000},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow
      {"99999999999999999999", std::nullopt},
      {"1000 ", std::nullopt},
      {" 1000", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"10MB", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_max_size(c.text), c.limit);
  }
}

}  // namespace
}  // namespace zimbrel::core::policy
