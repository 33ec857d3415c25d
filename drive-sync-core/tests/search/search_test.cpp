// Search: the query's checks and form, and the hits read from the test drive server.

#include "search/search.hpp"

#include <gtest/gtest.h>

#include "drive_server_client.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::test {
namespace {

using namespace zimbrel::testing::drive_server;
using search::normalize_search_query;
using search::search_nodes;
using search::search_path;
using search::SearchHit;

// Compared word for word with the error detail; too short and too long share this one message.
constexpr const char* kQueryMessage = "search query must be 1 to 200 characters";

// Repeats the whole string, so a character of several bytes stays intact and n counts characters
// when s holds one.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Only the ends are trimmed: the double space inside "quarterly  report" stays. A query of nothing
// but white space trims to empty and is refused like an empty one. The limit counts code points,
// so 200 three-byte characters pass although they take 600 bytes.
TEST(SearchQuery, TrimmedByUnicodeWhiteSpaceAndCountedInCharacters) {
  struct Case {
    std::string query;
    std::optional<std::string> sent;  // none: refused
  } cases[] = {
      {" report ", "report"},
      {"\t\n\v\f\r quarterly  report \r\n", "quarterly  report"},
      {"\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80word\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
       "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
       "word"},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // a zero-width space is not white space
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},
      {repeat("a", 200), repeat("a", 200)},
      {repeat("a", 201), std::nullopt},
      {repeat("\xe2\x82\xac", 200), repeat("\xe2\x82\xac", 200)},  // 600 bytes
      {repeat("\xe2\x82\xac", 201), std::nullopt},
      {"caf\xff", "caf\xef\xbf\xbd"},  // not UTF-8: read as U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = normalize_search_query(c.query);
    if (c.sent) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.sent);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), CoreError::Kind::InvalidInput);
      EXPECT_EQ(got.error().detail(), kQueryMessage);
    }
  }
}

// Letters, digits and - . _ ~ stay as they are; each other byte becomes % and two upper-case hex
// digits. A two-byte character therefore gives two escapes, as in %C3%A9.
TEST(SearchQuery, PercentEncodedByteByByte) {
  // Parsed from upper case on purpose: the path must carry the id in lower case.
  const auto space = *Uuid::parse("0190A5E1-7C3B-7DEF-8123-456789ABCDEF");
  EXPECT_EQ(search_path("a b+c&d=e", std::nullopt), "/search?limit=50&q=a%20b%2Bc%26d%3De");
  EXPECT_EQ(search_path("Az09-._~/?%", std::nullopt), "/search?limit=50&q=Az09-._~%2F%3F%25");
  EXPECT_EQ(search_path("\xc3\xa9", space),
            "/search?limit=50&q=%C3%A9&space_id=0190a5e1-7c3b-7def-8123-456789abcdef");
}

class SearchOnServer : public ::testing::Test {
 protected:
  // Searches without a space, so the targets expected below have no space_id parameter.
  Result<std::vector<SearchHit>> run(std::string query) {
    return runtime_.block_on(search_nodes(*client_, std::move(query), std::nullopt));
  }
  std::vector<RecordedRequest> searches() const { return server_.requests("GET", "/search"); }

  // First, so it goes last: requests of the client below finish on it.
  common::Runtime runtime_;
  DriveServer server_;
  // The device needs the user and the client needs the device's token, so these members must keep
  // their order.
  UserInfo user_ = server_.add_user("ann@example.com", "pw");
  DeviceInfo device_ = server_.add_device(user_.id);
  std::shared_ptr<remote::RemoteClient> client_ = client_of(server_, device_.token);
};

TEST_F(SearchOnServer, HitsComeBackWithTheirNodes) {
  const auto root = server_.space(user_.personal_space_id)->root_node_id;
  const auto file = server_.create_file(root, "Quarterly report.txt", "numbers");
  // A file whose name and content lack the word, so a single hit shows that the query really
  // selected something.
  server_.create_file(root, "holiday.jpg", "sun");
  auto hits = run("  report\t");
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].node.id, *Uuid::parse(file.id));
  EXPECT_EQ((*hits)[0].node.name, "Quarterly report.txt");
  const auto sent = searches();
  ASSERT_EQ(sent.size(), 1u);
  // The space and the tab around the word are gone: the request carries the normalized query, not
  // the caller's text.
  EXPECT_EQ(sent[0].target, "/api/v1/search?limit=50&q=report");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + device_.token);
}

TEST_F(SearchOnServer, LongestQueryGoesOutEncodedAndARefusedOneNotAtAll) {
  auto hits = run(repeat("\xe2\x82\xac", 200));
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  // No match is a successful, empty list and not an error.
  EXPECT_TRUE(hits->empty());
  ASSERT_EQ(searches().size(), 1u);
  // Each character becomes nine characters of escapes, so q is 1800 characters long; the limit of
  // 200 applies before encoding.
  EXPECT_EQ(searches()[0].target, "/api/v1/search?limit=50&q=" + repeat("%E2%82%AC", 200));

  auto refused = run(repeat("x", 201));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), kQueryMessage);
  // Still one request: the query of 201 characters is refused before anything is sent.
  EXPECT_EQ(searches().size(), 1u);
}

TEST_F(SearchOnServer, AnswerDecoding) {
  const auto root = server_.space(user_.personal_space_id)->root_node_id;
  const auto file = server_.create_file(root, "a.txt", "a");
  // Answers written by hand around a node of the server.
  const std::string node = fmt::format(
      R"({{"id":"{}","space_id":"{}","parent_id":"{}","name":"a.txt","kind":"file",)"
      R"("current_version_id":null,"size_bytes":1,"content_hash":null,"mime_type":null,)"
      R"("modified_at":"2024-05-01T10:00:00Z","created_at":"2024-05-01T10:00:00Z",)"
      R"("updated_at":"2024-05-01T10:00:00Z","deleted_at":null,"created_by_device_id":null,)"
      R"("updated_by_device_id":null}})",
      file.id, user_.personal_space_id, root);
  struct Case {
    std::string body;
    // Score and snippet of each hit in order; none means that the whole answer must fail. An
    // integer score such as 3 is read as 3.0 and -1.5e2 as -150. A snippet that is absent or null
    // gives no text, and an unknown key is ignored.
    std::optional<std::vector<std::pair<double, std::optional<std::string>>>> hits;
  } cases[] = {
      {"[]", std::vector<std::pair<double, std::optional<std::string>>>{}},
      {"[{\"score\":3,\"node\":" + node + "}]", {{{3.0, std::nullopt}}}},
      {"[{\"node\":" + node + ",\"score\":-1.5e2,\"snippet\":null,\"x\":[1]}]",
       {{{-150.0, std::nullopt}}}},
      {"[{\"node\":" + node + ",\"score\":0.25,\"snippet\":\"in <b>a</b>\"}]",
       {{{0.25, "in <b>a</b>"}}}},
      {"[{\"node\":" + node + "}]", std::nullopt},                          // no score
      {"[{\"node\":null,\"score\":1}]", std::nullopt},                      // null node
      {"[{\"node\":" + node + ",\"score\":null}]", std::nullopt},           // null score
      {"[{\"node\":" + node + ",\"score\":\"1\"}]", std::nullopt},          // score as text
      {"[{\"node\":" + node + ",\"score\":1,\"score\":2}]", std::nullopt},  // twice
      {"{\"hits\":[]}", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.clear_faults();
    server_.add_fault({.method = "GET", .path = "/search", .fault = Fault::raw(c.body)});
    // The text of the query doesn't matter here as long as it is valid, because the rule supplies
    // the answer.
    auto got = run("a");
    if (!c.hits) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), CoreError::Kind::Protocol);
      // A failed result holds no hits, so the checks below must not read it.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), c.hits->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].node.id, *Uuid::parse(file.id));
      // Exact comparison works because 3, -150 and 0.25 have exact double values.
      EXPECT_EQ((*got)[i].score, (*c.hits)[i].first);
      EXPECT_EQ((*got)[i].snippet, (*c.hits)[i].second);
    }
  }
}

TEST_F(SearchOnServer, ServerErrorsComeBackUnchanged) {
  server_.add_fault(
      {.method = "GET", .path = "/search", .fault = Fault::error(403, "FORBIDDEN", "not yours")});
  auto got = run("a");
  ASSERT_FALSE(got.has_value());
  // The server's code reaches the caller as an error; the snippet sync, in contrast, skips a space
  // that answers 403.
  EXPECT_EQ(got.error().server_code(), ErrorCode::Forbidden);
}

}  // namespace
}  // namespace zimbrel::core::test
