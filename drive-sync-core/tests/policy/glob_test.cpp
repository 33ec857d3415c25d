#include "policy/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core::policy {
namespace {

TEST(GlobMatch, FollowsTheWildcardRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.tmp", "REPORT.TMP", true},
      {"*.tmp", ".tmp", true},
      {"*.tmp", "a.tmpx", false},
      {"~$*", "~$budget.xlsx", true},
      {".~lock.*", ".~lock.notes.odt#", true},
      {"._*", "._photo.jpg", true},
      {"._*", "_photo.jpg", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"a?c", "aéc", true},  // one code point, two bytes
      {"a*", "a", true},
      {"*", "anything", true},
      {"*", "", true},
      {"**", "", true},
      {"a", "", false},
      {"*a", "*ba", false},  // the name's '*' is taken as a literal: no back-track point
      {"*a", "xba", true},
      {"*.tmp", "*x.tmp", false},  // the same rule before a literal tail
      {"*.tmp", "x*.tmp", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"[ab]", "a", false},  // no classes
      {"icon", "ICON", true},
      {"straße", "STRASSE", false},    // lower-casing never folds ß
      {"i̇stanbul", "İSTANBUL", true},  // full mapping: U+0130 is i + U+0307
      {"σ", "Σ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(glob_match(compile_pattern(c.pattern), c.name), c.matches);
  }
}

TEST(CompilePatternList, SplitsTrimsLowerCasesAndStopsAtTheLimit) {
  const auto list = compile_pattern_list("  *.BAK ;\n\n*.swp;\tbuild\u00a0 ;;", 256);
  EXPECT_EQ(list, (std::vector<CompiledPattern>{U"*.bak", U"*.swp", U"build"}));

  std::string many;
  for (int i = 0; i < 300; ++i) many += "p" + std::to_string(i) + ";";
  const auto cut = compile_pattern_list(many, 256);
  ASSERT_EQ(cut.size(), 256u);
  EXPECT_EQ(cut.back(), U"p255");

  EXPECT_TRUE(compile_pattern_list(" ; \n ", 10).empty());
  // The carriage return of a pattern is trimmed like any white space.
  EXPECT_EQ(compile_pattern("Icon\r"), U"icon");
}

}  // namespace
}  // namespace zimbrel::core::policy
