/*
 * Parses small JSON texts and checks the flat token list that results, along with the errors for
 * texts that are refused. A document comes either from text through parse, which can give back
 * source text and positions, or from a value nlohmann has already parsed through from_value, which
 * has neither. Expected failures mostly go through one helper that also checks the error kind, so
 * those tests look at the detail text alone. The tests share no state and can run in any order.
 */
#include "wire/json_document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zimbrel::core::wire {
namespace {

// Returns an empty string when the text parses, so a caller expecting failure has to look for
// non-empty text. The kind check is an EXPECT: a wrong kind is reported and the detail is still
// returned.
std::string parse_error(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (doc) return "";
  EXPECT_EQ(doc.error().kind(), CoreError::Kind::Protocol);
  return doc.error().detail();
}

// The token list is flat, so keys are counted at every depth: {"a":1,"b":{"a":1,"a":[1]}} gives 3
// for a.
std::size_t count_keys(const JsonDocument& doc, std::string_view name) {
  std::size_t n = 0;
  for (const Token& t : doc.tokens()) n += t.kind == TokenKind::Key && doc.text(t) == name;
  return n;
}

// Whether a repeat matters is the record's business (it refuses a repeat of a member it
// reads); the document keeps every member as written.
TEST(JsonDocument, RepeatedMemberNamesAreKept) {
  struct Case {
    std::string text;
    std::string name;
    std::size_t count;
    std::uint32_t members;  // of the outermost object
  } cases[] = {
      {R"({"a":1,"a":2})", "a", 2, 2},
      {R"({"a":1,"b":{"a":1,"a":[1]}})", "a", 3, 2},
      {R"({"l1":{"l2":[{"l3":{"k":1,"k":{}}}]}})", "k", 2, 1},
      {R"({"a":1,"\u0061":2})", "a", 2, 2},  // names compare unescaped
      {R"({"":1,"":2,"":3})", "", 3, 3},
      {R"({"A":1,"a":2})", "a", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = JsonDocument::parse(c.text);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(count_keys(*doc, c.name), c.count);
    // The outermost object is the first token. Its len counts direct members with repeats, so the
    // a members nested inside b add nothing and that case stays at 2.
    EXPECT_EQ(doc->tokens()[0].len, c.members);
  }
}

TEST(JsonDocument, ContainerSourceIsTheTextAsWritten) {
  const std::string text = R"( {"a" : [1, 2.50 ,{"k":1,"k":2}] , "b":{ }} )";
  auto doc = JsonDocument::parse(text);
  ASSERT_TRUE(doc);
  std::vector<std::string_view> sources;
  for (std::size_t i = 0; i < doc->tokens().size(); ++i) {
    // Tokens other than containers give an empty source and are skipped, which leaves the
    // containers in token order, outer before inner.
    if (const auto s = doc->container_source(i); !s.empty()) sources.push_back(s);
  }
  EXPECT_EQ(sources, (std::vector<std::string_view>{R"({"a" : [1, 2.50 ,{"k":1,"k":2}] , "b":{ }})",
                                                    R"([1, 2.50 ,{"k":1,"k":2}])",
                                                    R"({"k":1,"k":2})", "{ }"}));
  // An nlohmann value does not retain the text it was read from, so even the outermost object has
  // no source here.
  auto built = JsonDocument::from_value(nlohmann::json::parse(text));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->container_source(0), "");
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
    // PrintToString shows control and NUL bytes as escapes. The NUL cases carry explicit lengths
    // because a bare literal would end at its first NUL.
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
    // The two halves are searched for separately, so an error that quotes just a part of the token
    // is caught too.
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    EXPECT_EQ(error.find("t0ken"), std::string::npos) << error;
    // nlohmann starts its exception texts with this tag; the detail must not pass it on.
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

TEST(JsonDocument, PositionsCountLinesAndColumns) {
  // Lines and columns count from 1. On the third line two blanks, "b" and one more blank fill
  // columns 1 to 6, so the number stands at column 7.
  EXPECT_EQ(parse_error("{\n  \"a\": 1,\n  \"b\" 2\n}"),
            "syntax error while parsing object separator - unexpected number literal; "
            "expected ':' at line 3 column 7");
  EXPECT_EQ(parse_error("[1,\n2,\n]"),
            "syntax error while parsing value - unexpected ']'; "
            "expected '[', '{', or a literal at line 3 column 1");
}

TEST(JsonDocument, NestingIsLimited) {
  const int depth = JsonDocument::kMaxDepth;
  // The limit is inclusive: kMaxDepth open arrays parse, one more fails.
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
  // With no text behind the tokens each one carries kNoPosition, and where answers with an empty
  // string instead of a made-up place.
  for (const Token& t : doc->tokens()) EXPECT_EQ(t.pos, kNoPosition);
  EXPECT_EQ(doc->where(5), "");
}

}  // namespace
}  // namespace zimbrel::core::wire
