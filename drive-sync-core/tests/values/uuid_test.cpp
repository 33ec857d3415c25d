/*
 * Pins the text form of Uuid from both sides. One id in several spellings goes through parse and
 * back through to_string, which must give a single lower-case hyphenated form. Texts that parse
 * refuses are matched against its exact error messages, so rewording one breaks this test. The
 * last test builds ids from text to check how they compare.
 */
#include "values/uuid.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidText, AcceptedFormsAllReadTheSameId) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",   "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",       "67E5504410b1426F9247bb680e5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->to_string(), kCanonical);
    EXPECT_EQ(id->bytes[0], 0x67);
    EXPECT_EQ(id->bytes[15], 0xc8);
  }
}

TEST(UuidText, RefusedFormsDescribeTheFault) {
  // The length picks the form first, and faults are then placed by that form's layout. Two
  // trailing spaces make 38 characters, so the brace form is assumed and `{` is missed at 0; one
  // space makes 37, which fits no form. In the 45-character form the first hyphen belongs at 9 + 8
  // = 17.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid length: expected 32, 36, 38 or 45 "
       "characters, found 35"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character at position 35"},
      {"67e5504410b1-426f-9247-bb680e5fe0c8a", "expected `-` at position 8"},
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", "expected `-` at position 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8  ", "expected `{` at position 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 ",
       "invalid length: expected 32, 36, 38 or 45 "
       "characters, found 37"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8}", "expected `{` at position 0"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8)", "expected `}` at position 37"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", "invalid character at position 36"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "expected the prefix `urn:uuid:`"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8abcd", "expected `-` at position 17"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c+", "invalid character at position 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.error);
  }
}

TEST(UuidText, OrderIsBigEndianByteOrder) {
  auto a = Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  auto b = Uuid::parse("00000000-0000-0000-0000-000000000100");
  auto c = Uuid::parse("01000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(a && b && c);
  // The last two bytes are 00 ff against 01 00, so comparing from the last byte backwards would
  // give the wrong order.
  EXPECT_LT(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace zimbrel::core
