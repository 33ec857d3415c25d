/*
 * Decodes hand-written JSON for the change feed and the tree listing, and checks the paths that
 * ask for their pages. The helpers nest: a fixed node goes into a change, a change into a page,
 * and the page's other members come in as raw text, so a case can spoil a single spot. Decoding is
 * strict about number forms, types, required and repeated members, but lets unknown members and
 * unknown op texts pass.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "remote/changes.hpp"

namespace zimbrel::core::remote {
namespace {

using wire::read_json;

// Complete and valid, so that a failing case fails for its own fault and not for the node.
constexpr std::string_view kNode =
    R"({"id":"00000000-0000-7000-8000-000000000001",)"
    R"("space_id":"00000000-0000-7000-8000-000000000002","name":"a","kind":"file",)"
    R"("size_bytes":1,"modified_at":"2024-01-01T00:00:00Z","created_at":"2024-01-01T00:00:00Z",)"
    R"("updated_at":"2024-01-01T00:00:00Z"})";

// Both arguments are pasted in as raw JSON, so a string needs its quotes from the caller; this
// also lets a case put a wrong type there. Doubled braces are how fmt writes a single one.
std::string change(std::string_view seq, std::string_view op) {
  return fmt::format(R"({{"seq":{},"op":{},"node":{}}})", seq, op, kNode);
}

// `rest` follows a comma and must therefore hold at least one member.
std::string page(const std::string& changes, std::string_view rest) {
  return fmt::format(R"({{"changes":[{}],{}}})", changes, rest);
}

constexpr std::string_view kRest = R"("next_cursor":9,"has_more":true,"snapshot_required":false)";

TEST(ChangesResponse, ReadsEveryOpAndTakesUnknownTextsAsUnknown) {
  struct Case {
    const char* text;
    ChangeOp op;
  } cases[] = {
      {"\"create\"", ChangeOp::Create},   {"\"update\"", ChangeOp::Update},
      {"\"move\"", ChangeOp::Move},       {"\"rename\"", ChangeOp::Rename},
      {"\"delete\"", ChangeOp::Delete},   {"\"restore\"", ChangeOp::Restore},
      {"\"purge\"", ChangeOp::Purge},     {"\"CREATE\"", ChangeOp::Unknown},
      {"\"archive\"", ChangeOp::Unknown}, {"\"\"", ChangeOp::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_json<ChangesResponse>(page(change("7", c.text), kRest));
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->changes.size(), 1u);
    EXPECT_EQ(read->changes[0].seq, 7u);
    EXPECT_EQ(read->changes[0].op, c.op);
    EXPECT_EQ(read->changes[0].node.name, "a");
    EXPECT_EQ(read->next_cursor, 9u);
    EXPECT_TRUE(read->has_more);
    EXPECT_FALSE(read->snapshot_required);
  }
}

TEST(ChangesResponse, AnyFaultFailsTheWholePage) {
  // For the cases that spoil the page's own members, so that the change in them cannot be the
  // cause.
  const std::string good = change("7", "\"create\"");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"change without node", page(R"({"seq":8,"op":"create"})", kRest)},
      {"seq of -1", page(change("-1", "\"create\""), kRest)},
      {"seq of 1.5", page(change("1.5", "\"create\""), kRest)},
      {"seq as a string", page(change("\"8\"", "\"create\""), kRest)},
      {"seq beyond 64 bits", page(change("18446744073709551616", "\"create\""), kRest)},
      {"op as a number", page(change("8", "1"), kRest)},
      {"no snapshot_required", page(good, R"("next_cursor":9,"has_more":true)")},
      {"no has_more", page(good, R"("next_cursor":9,"snapshot_required":false)")},
      {"has_more as 1", page(good, R"("next_cursor":9,"has_more":1,"snapshot_required":false)")},
      {"cursor with exponent",
       page(good, R"("next_cursor":9e0,"has_more":true,"snapshot_required":false)")},
      {"a member twice", page(good, fmt::format(R"({},"has_more":false)", kRest))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_json<ChangesResponse>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), CoreError::Kind::Protocol);
  }
  // Unknown members are skipped, and the largest cursor fits.
  auto lenient = read_json<ChangesResponse>(
      R"({"x":[1],"snapshot_required":true,"has_more":false,"next_cursor":18446744073709551615,)"
      R"("changes":[]})");
  // The members also come in another order here, and an empty list of changes is fine.
  ASSERT_TRUE(lenient) << lenient.error().text();
  EXPECT_EQ(lenient->next_cursor, 18446744073709551615u);
  EXPECT_TRUE(lenient->snapshot_required);
}

TEST(TreeResponse, ATokenIsPresentEvenWhenEmpty) {
  struct Case {
    // Brings its own trailing comma, so that leaving the member out still gives valid JSON.
    std::string token_member;
    std::optional<std::string> token;
  } cases[] = {
      {"", std::nullopt},
      {R"("next_page_token":null,)", std::nullopt},
      {R"("next_page_token":"",)", std::string()},
      {R"("next_page_token":"a+b",)", std::string("a+b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_member);
    auto read = read_json<TreeResponse>(
        fmt::format(R"({{"nodes":[{}],{}"changelog_seq":4}})", kNode, c.token_member));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->nodes.size(), 1u);
    // Missing and null both read as no token, while "" is a token and stays distinct from them.
    EXPECT_EQ(read->next_page_token, c.token);
    EXPECT_EQ(read->changelog_seq, 4u);
  }
  EXPECT_FALSE(read_json<TreeResponse>(R"({"nodes":[],"next_page_token":5,"changelog_seq":4})"));
  // The page token may be absent, as the first case shows, so what fails here is the missing
  // changelog_seq.
  EXPECT_FALSE(read_json<TreeResponse>(R"({"nodes":[]})"));
}

TEST(FeedPaths, CarryTheIdTheCursorTheLimitAndTheEncodedToken) {
  // Parsed from upper case, while the paths below carry the id in lower case.
  const Uuid space = *Uuid::parse("0190A5B1-0000-7000-8000-00000000000F");
  EXPECT_EQ(changes_path(space, 18446744073709551615u),
            "/spaces/0190a5b1-0000-7000-8000-00000000000f/changes?cursor=18446744073709551615"
            "&limit=1000");
  EXPECT_EQ(changes_path(space, 0),
            "/spaces/0190a5b1-0000-7000-8000-00000000000f/changes?cursor=0&limit=1000");
  // An empty token still adds its parameter; only a missing one leaves it out. Letters and "-._~"
  // go through as they are, other bytes are percent-encoded one by one: "é" is two bytes in UTF-8
  // and becomes %C3%A9. A bare "+" could be read as a space in a query, hence %2B.
  struct Case {
    std::optional<std::string> token;
    const char* tail;
  } cases[] = {
      {std::nullopt, "tree?limit=5000"},
      {"", "tree?limit=5000&page_token="},
      {"a+b/c=", "tree?limit=5000&page_token=a%2Bb%2Fc%3D"},
      {"abc-._~", "tree?limit=5000&page_token=abc-._~"},
      {"é", "tree?limit=5000&page_token=%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(tree_page_path(space, c.token),
              std::string("/spaces/0190a5b1-0000-7000-8000-00000000000f/") + c.tail);
  }
}

}  // namespace
}  // namespace zimbrel::core::remote
