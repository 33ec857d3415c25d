#include "wire/json_document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zimbrel::core::wire {
namespace {

std::string parse_error(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (doc) return "";
  EXPECT_EQ(doc.error().kind(), CoreError::Kind::Protocol);
  return doc.error().detail();
}

std::string object_with_keys(int n, bool repeat_first_at_end) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  s += repeat_first_at_end ? "\"k0\":1}" : "\"last\":0}";
  return s;
}

TEST(JsonDocument, DuplicateMemberAnywhereRefusesTheDocument) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"b":{"a":1,"a":[1]}})", "duplicate field `a`"},
      {R"([{"a":1},{"a":1,"b":2,"a":3}])", "duplicate field `a`"},
      {R"({"l1":{"l2":[{"l3":{"k":1,"k":{}}}]}})", "duplicate field `k`"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a`"},  // names compare unescaped
      {R"({"a":{"x":1},"a":null})", "duplicate field `a`"},
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", ""},  // different objects may share names
      {R"({"":1,"":2})", "duplicate field ``"},
      {object_with_keys(40, true), "duplicate field `k0`"},  // past the linear scan
      {object_with_keys(40, false), ""},
      {R"({"A":1,"a":2})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = parse_error(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

TEST(JsonDocument, OnlyJsonWhiteSpaceAroundTheValue) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {" \t\r\n{}\n\r\t ", true},
      {"{}", true},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"\f{}", false},
      {"{}\f", false},
      {"\v{}", false},
      {"\xC2\xA0{}", false},  // no-break space
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"", false},
      {" \n ", false},
      {"{} // c", false},
      {"/* c */ {}", false},
      {std::string("{}\0", 3), false},
      {std::string("{} \0 x", 6), false},
      {std::string("[1]\0[2]", 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(JsonDocument::parse(c.text).has_value(), c.ok);
  }
}

TEST(JsonDocument, EndOfInputIsNamed) {
  for (std::string_view text : {"", "   ", "{\"a\":", "[1,"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(parse_error(text).find("unexpected end of input"), std::string::npos)
        << parse_error(text);
  }
}

// A malformed answer must not carry text of the document into the error: it could be the
// device token, and errors are printed and stored.
TEST(JsonDocument, SyntaxErrorsNeverQuoteTheDocument) {
  const char* cases[] = {
      R"({"device_token":"s3cr3t-t0ken)",
      R"({"device_token":"s3cr3t-t0ken" x})",
      R"({"device_token":"s3cr3t-t0ken",})",
      R"({"device_token":s3cr3t-t0ken})",
      R"({"s3cr3t-t0ken"})",
      "{\"device_token\":\"s3cr3t-t0ken\x01\"}",
      R"({"device_token":"s3cr3t-t0ken\q"})",
      "{\"device_token\":\"s3cr3t-t0ken\xFF\"}",
      R"(["s3cr3t-t0ken" "s3cr3t-t0ken"])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const std::string error = parse_error(text);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    EXPECT_EQ(error.find("t0ken"), std::string::npos) << error;
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

TEST(JsonDocument, PositionsCountLinesAndColumns) {
  EXPECT_EQ(parse_error("{\n  \"a\": 1,\n  \"a\": 2\n}"), "duplicate field `a` at line 3 column 5");
  EXPECT_EQ(parse_error("[1,\n2,\n]"),
            "syntax error while parsing value - unexpected ']'; "
            "expected '[', '{', or a literal at line 3 column 1");
}

TEST(JsonDocument, NestingIsLimited) {
  const int depth = JsonDocument::kMaxDepth;
  EXPECT_TRUE(JsonDocument::parse(std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_TRUE(parse_error(std::string(depth + 1, '[') + std::string(depth + 1, ']'))
                  .starts_with("recursion limit exceeded"));
  // A hostile document fails at the limit, long before its end.
  EXPECT_TRUE(parse_error(std::string(1'000'000, '[')).starts_with("recursion limit exceeded"));
}

TEST(JsonDocument, TokensOfAParsedValueHaveNoPosition) {
  const auto value = nlohmann::json::parse(R"({"b":[1,-2,1.5,"s",true,null],"a":{}})");
  auto doc = JsonDocument::from_value(value);
  ASSERT_TRUE(doc);
  ASSERT_FALSE(doc->tokens().empty());
  for (const Token& t : doc->tokens()) EXPECT_EQ(t.pos, kNoPosition);
  EXPECT_EQ(doc->where(5), "");
}

}  // namespace
}  // namespace zimbrel::core::wire
