#include "engine/conflicts/name_sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core::engine {
namespace {

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

TEST(SanitizeNameComponent, AppliesItsStepsInOrder) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Team: Sales", "Team_ Sales"},
      {"  .hidden.  ", "hidden"},
      {"...", "_"},
      {"", "_"},
      {"/", "_"},
      {".", "_"},
      {"..", "_"},
      {"a/b:c\\d", "a_b_c_d"},
      {"a\tb", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"a\x7f"
       "b",
       "a_b"},
      {"x\u0085y", "x_y"},           // a C1 control
      {"\u00a0name\u00a0", "name"},  // no-break space is White_Space
      {"a\u00a0b", "a\u00a0b"},
      {". a .", " a "},  // white space goes before the dots
      {"name .", "name "},
      {"a*b?c<d>|\"", "a*b?c<d>|\""},  // other platforms' reserved characters stay
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
      {repeated("a", 150), repeated("a", 100)},
      {repeated("a", 99) + " b", repeated("a", 99)},  // cut to 100 characters, then trimmed
      {repeated("é", 150), repeated("é", 100)},
      {repeated("𝄞", 100), repeated("𝄞", 63)},  // 400 bytes fit no file system: 255 at most
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitize_name_component(c.text), c.expected);
  }
}

TEST(TrimChar, TrimsRunsAtBothEndsOnly) {
  EXPECT_EQ(trim_char("..a.b..", '.'), "a.b");
  EXPECT_EQ(trim_char("...", '.'), "");
  EXPECT_EQ(trim_char("", '.'), "");
  EXPECT_EQ(trim_char("ab", '.'), "ab");
}

}  // namespace
}  // namespace zimbrel::core::engine
