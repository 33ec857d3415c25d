// Searching a connection: the server's hits in its order, matched to the connection's items.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "search/search_result.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;

// "x'..'": the 16 bytes of a UUID text as an SQL blob.
std::string blob(const std::string& uuid_text) {
  // A UUID text has 36 characters; without its four dashes, 32 hex digits remain, two for each of
  // the 16 bytes.
  std::string hex;
  for (char c : uuid_text) {
    if (c != '-') hex.push_back(c);
  }
  return "x'" + hex + "'";
}

// Sets up four files on the test server, two of which also have rows in the connection's database,
// so a search meets hits both with and without a local item.
class SearchTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    const auto space = server_.space(user_.personal_space_id);
    ASSERT_TRUE(space);
    local_ = server_.create_file(space->root_node_id, "report-a.txt", "hello");
    remote_only_ = server_.create_file(space->root_node_id, "report-b.txt", "there");
    by_snippet_ = server_.create_file(space->root_node_id, "zzz.txt", "x");
    // The name zzz.txt does not contain the query, so the indexed text is what makes this file a
    // hit.
    server_.add_index_snippet(space->id, by_snippet_.id, "the yearly report");
    broken_ = server_.create_file(space->root_node_id, "report-c.txt", "y");

    id_ = add_connection();
    open_account_api();
    // The personal space's root 1, report-a.txt below it; report-c.txt's parent is gone.
    auto tx = session(id_)->db->lock();
    // The rows carry the server's node ids. report-b.txt and zzz.txt get none, so their hits must
    // come back as not local. Item 3 names parent 99, which does not exist, and so has no path.
    auto done = tx.execute_batch(fmt::format(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
        "VALUES ({0}, 0, 'Personal', 1, {1}, 1, 'Personal');"
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind) VALUES "
        "(1, {0}, {1}, NULL, 'Personal', 0),"
        "(2, {0}, {2}, 1, 'report-a.txt', 1),"
        "(3, {0}, {3}, 99, 'report-c.txt', 1);",
        blob(space->id), blob(space->root_node_id), blob(local_.id), blob(broken_.id)));
    ASSERT_TRUE(done) << done.error().text();
  }

  // Counts what reached the server, so a refused search can be shown to have sent nothing.
  std::size_t searches() { return server_.requests("GET", "/search").size(); }

  core::ConnectionId id_;
  drive_server::NodeInfo local_, remote_only_, by_snippet_, broken_;
};

TEST_F(SearchTest, HitsComeInTheServersOrderMatchedToItems) {
  auto results = api_->search(id_, "  Report ");
  ASSERT_TRUE(results) << results.error().text();
  ASSERT_EQ(results->size(), 4u);
  const std::vector<core::search::SearchResult>& r = *results;

  EXPECT_EQ(r[0].name, "report-a.txt");
  EXPECT_TRUE(r[0].local);
  EXPECT_EQ(r[0].item_id, 2);
  EXPECT_EQ(r[0].path, "Personal/report-a.txt");
  EXPECT_EQ(r[0].snippet, "hello");
  // Hits on the name score 2.0 here, above the 1.0 of the hit found through its text alone, which
  // is why zzz.txt comes last.
  EXPECT_EQ(r[0].score, 2.0);

  EXPECT_EQ(r[1].name, "report-b.txt");
  EXPECT_FALSE(r[1].local);
  EXPECT_FALSE(r[1].item_id);
  EXPECT_FALSE(r[1].path);

  // Known, but its path cannot be built.
  EXPECT_EQ(r[2].name, "report-c.txt");
  EXPECT_TRUE(r[2].local);
  EXPECT_EQ(r[2].item_id, 3);
  EXPECT_FALSE(r[2].path);

  EXPECT_EQ(r[3].name, "zzz.txt");
  EXPECT_FALSE(r[3].local);
  EXPECT_EQ(r[3].snippet, "the yearly report");
  EXPECT_EQ(r[3].score, 1.0);
  EXPECT_EQ(r[3].node.id.to_string(), by_snippet_.id);

  auto sent = server_.requests("GET", "/search");
  ASSERT_EQ(sent.size(), 1u);
  // The blanks around the query are gone but its capital letter is kept; the match with lower-case
  // names is the server's doing.
  EXPECT_EQ(sent[0].target, "/api/v1/search?limit=50&q=Report");
}

// The length is checked after trimming, so three blanks count as an empty query. It is counted in
// characters: 200 two-byte letters make 400 bytes and pass, while 201 plain ones are refused. In "
// a b&c " the inner blank becomes %20 and the ampersand %26, which keeps it from starting a new
// parameter.
TEST_F(SearchTest, TheQueryIsCheckedAndEncoded) {
  struct Case {
    std::string query;
    std::string error;  // empty: sent
    std::string sent;
  };
  std::string long_query(201, 'a');
  std::string multibyte;
  for (int i = 0; i < 200; ++i) multibyte += "\u00e9";
  const Case cases[] = {
      {"   ", "invalid input: search query must be 1 to 200 characters", ""},
      {long_query, "invalid input: search query must be 1 to 200 characters", ""},
      {" a b&c ", "", "q=a%20b%26c"},
      {multibyte, "", "q=%C3%A9%C3%A9"},
  };
  for (const Case& c : cases) {
    // Twelve bytes are six whole two-byte letters, so the trace does not end inside a character.
    SCOPED_TRACE(c.query.substr(0, 12));
    // Forgets the previous case's request, so the counts below belong to this case alone.
    server_.clear_requests();
    auto results = api_->search(id_, c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(results);
      EXPECT_EQ(results.error().text(), c.error);
      EXPECT_EQ(searches(), 0u);
      continue;
    }
    EXPECT_TRUE(results) << results.error().text();
    auto sent = server_.requests("GET", "/search");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].target.find(c.sent), std::string::npos) << sent[0].target;
  }
}

// Three refusals with three different errors: no such connection, a closed session, and a session
// whose engine is not in this process.
TEST_F(SearchTest, OnlyAnOpenConnectionWithItsEngineHereIsSearched) {
  auto unknown = api_->search(connection_id_of(0x02), "report");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "not found: connection " + connection_id_of(0x02).to_string());

  session(id_)->close();
  auto closed = api_->search(id_, "report");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), CoreError::Kind::FileInUse);
  // The first session has to end before the same connection is opened again as an observer.
  api_->shutdown_all_sessions();
  api_.reset();

  api::CoreConfig observer = account_config();
  observer.observer = true;
  open_api(observer, account_seams());
  auto elsewhere = api_->search(id_, "report");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), CoreError::Kind::NotEngineProcess);
  // Nothing was cleared in between, so this covers all three calls.
  EXPECT_EQ(searches(), 0u);
}

// The status and body of the server's answer survive as a typed code and a readable text, so a
// caller can tell a refusal by the server from the local errors above.
TEST_F(SearchTest, AFailedRequestComesBackUnchanged) {
  server_.add_fault({.method = "GET",
                     .path = "/search",
                     .fault = drive_server::Fault::error(403, "FORBIDDEN", "no search here")});
  auto results = api_->search(id_, "report");
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().server_code(), core::ErrorCode::Forbidden);
  EXPECT_EQ(results.error().text(), "server: FORBIDDEN: no search here");
}

}  // namespace
}  // namespace zimbrel::testing
