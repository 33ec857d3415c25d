/*
 * Checks by table which names a single file or folder may have, with the length limit counted in
 * bytes.
 */
#include "values/item_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zimbrel::core {
namespace {

// `n` times 'x', then `tail`.
std::string padded(std::size_t n, std::string_view tail = {}) {
  // Parentheses choose the count-and-character constructor, where braces would ask for a list of
  // characters.
  std::string s(n, 'x');
  s.append(tail);
  return s;
}

// Names holding a NUL are built with an explicit length, because a plain literal would end at the
// NUL.
TEST(IsValidItemName, OneTo255BytesWithoutSlashOrNulAndNotADotName) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"report.pdf", true},
      {".hidden", true},
      {"...", true},
      {"a b", true},
      {"caf\xC3\xA9", true},
      {padded(255), true},
      {padded(253, "\xC3\xA9"), true},  // 255 bytes, 254 characters
      {padded(256), false},
      {padded(254, "\xC3\xA9"), false},  // 256 bytes
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
      {"back\\slash", true},
  };
  for (const auto& c : cases) {
    // Long names are traced by length to keep failure output short.
    SCOPED_TRACE(c.name.size() > 20 ? std::to_string(c.name.size()) + " bytes" : c.name);
    EXPECT_EQ(is_valid_item_name(c.name), c.valid);
  }
}

}  // namespace
}  // namespace zimbrel::core
