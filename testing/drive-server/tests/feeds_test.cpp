// The change feed, tree snapshots, index snippets and search.
#include <fmt/format.h>

#include <set>

#include "server_fixture.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Builds a small, known history in ann's space and compares the server's paged answers with exact
// sequence numbers and counts. An extra write in a setup therefore shifts the expected values.
// Requests go over HTTP as ann's client, while the server object is used to shrink page caps,
// force resets and add other spaces. The paging tests feed the cursor or token of one reply into
// the next request until the server reports no more.
class FeedsTest : public ServerTest {
 protected:
  std::string root() const { return ann.personal.root_node_id; }
  std::string changes_path(std::uint64_t cursor) const {
    // The limit is far above the page caps set in these tests, so the cap decides where a page
    // ends.
    return "/spaces/" + ann.personal.id + "/changes?cursor=" + std::to_string(cursor) +
           "&limit=1000";
  }
  // A percent-encoding as the client writes it.
  static std::string encode(const std::string& text) {
    std::string out;
    // The bytes must be unsigned: std::isalnum is undefined for a negative value, which a plain
    // char above 0x7F can be.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        // Two padded digits keep the escape well formed: a newline becomes %0A, not %A, and a
        // colon becomes %3A.
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
};

TEST_F(FeedsTest, ChangePagesAreAscendingAndChainByCursor) {
  const std::string dir = make_folder(ann, root(), "d").json()["node"]["id"];
  // With the folder before and the rename after, the history is 1 + 5 + 1 = 7 changes.
  for (int i = 0; i < 5; ++i) upload_file(ann, dir, "f" + std::to_string(i), content_of("x"));
  ann.client.patch("/nodes/" + dir, R"({"name":"e"})", key(new_key()));
  // Seven changes at three a page arrive as 3, 3 and 1, so the loop runs with cursors 0, 3 and 6.
  server.set_page_caps({.changes = 3});

  std::uint64_t cursor = 0;
  std::vector<std::uint64_t> seqs;
  std::vector<std::string> ops;
  for (bool more = true; more;) {
    const auto page = ann.client.get(changes_path(cursor)).json();
    ASSERT_FALSE(page["snapshot_required"].get<bool>());
    ASSERT_LE(page["changes"].size(), 3u);
    for (const auto& change : page["changes"]) {
      // The cursor is still the one sent with this request, so a change already delivered on an
      // earlier page fails here.
      EXPECT_GT(change["seq"].get<std::uint64_t>(), cursor);
      EXPECT_EQ(change["node"]["space_id"], ann.personal.id);
      seqs.push_back(change["seq"]);
      ops.push_back(change["op"]);
    }
    // The next cursor is the seq of the last change delivered, not one past it: after the first
    // page it is 3, and the next page starts at 4.
    EXPECT_EQ(page["next_cursor"], seqs.back());
    cursor = page["next_cursor"];
    more = page["has_more"];
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ops.front(), "create");
  EXPECT_EQ(ops.back(), "rename");

  // A cursor at the newest change is a known position. It gets an empty page that repeats the
  // cursor, not a demand for a snapshot.
  const auto end = ann.client.get(changes_path(7)).json();
  EXPECT_TRUE(end["changes"].empty());
  EXPECT_EQ(end["next_cursor"], 7);
  EXPECT_FALSE(end["has_more"].get<bool>());
  EXPECT_FALSE(end["snapshot_required"].get<bool>());
}

TEST_F(FeedsTest, AnUnknownPositionAsksForASnapshot) {
  make_folder(ann, root(), "a");
  make_folder(ann, root(), "b");
  // Two creates leave the newest seq at 2, so 3 is a position the feed has not reached.
  EXPECT_TRUE(ann.client.get(changes_path(3)).json()["snapshot_required"].get<bool>());
  server.require_snapshot(ann.personal.id);
  EXPECT_TRUE(ann.client.get(changes_path(0)).json()["snapshot_required"].get<bool>());
  // A client already at the newest change has nothing to miss, so it may go on even after the
  // forced snapshot.
  EXPECT_FALSE(ann.client.get(changes_path(2)).json()["snapshot_required"].get<bool>());
}

TEST_F(FeedsTest, FeedQueriesAreStrict) {
  const std::string base = "/spaces/" + ann.personal.id + "/changes";
  // In order: no limit, a leading zero, an unknown parameter, a repeated parameter and a negative
  // cursor.
  for (const char* query : {"?cursor=0", "?cursor=01&limit=10", "?cursor=0&limit=10&x=1",
                            "?cursor=0&limit=10&cursor=1", "?cursor=-1&limit=10"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(ann.client.get(base + query).status, 400);
  }
  // This query is well formed, and the fresh key stands in for the id of a space that does not
  // exist, so the answer is 404 instead of 400.
  EXPECT_EQ(ann.client.get("/spaces/" + new_key() + "/changes?cursor=0&limit=1").status, 404);
}

TEST_F(FeedsTest, TreeSnapshotPagesListParentsFirstAtOnePosition) {
  const std::string a = make_folder(ann, root(), "a").json()["node"]["id"];
  const std::string b = make_folder(ann, a, "b").json()["node"]["id"];
  upload_file(ann, b, "deep", content_of("x"));
  upload_file(ann, root(), "top", content_of("y"));
  const std::string gone = make_folder(ann, root(), "gone").json()["node"]["id"];
  ann.client.del("/nodes/" + gone, key(new_key()));
  // Read after the last setup write, because the pages must go on reporting this position even
  // when the space changes between them.
  const std::uint64_t position = server.space(ann.personal.id)->changelog_seq;
  // Five live nodes at two a page make pages of 2, 2 and 1.
  server.set_page_caps({.tree = 2});

  const std::string base = "/spaces/" + ann.personal.id + "/tree?limit=5000";
  std::vector<nlohmann::json> nodes;
  std::optional<std::string> token;
  int pages = 0;
  do {
    const Reply r = ann.client.get(base + (token ? "&page_token=" + encode(*token) : ""));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto page = r.json();
    EXPECT_EQ(page["changelog_seq"], position);
    for (const auto& n : page["nodes"]) nodes.push_back(n);
    token =
        page["next_page_token"].is_null() ? std::nullopt : std::optional(page["next_page_token"]);
    // The postfix increment makes this block run after the first page only. The folder made here
    // must neither raise the reported position nor appear among the five nodes.
    if (pages++ == 0) {
      make_folder(ann, root(), "later");  // the snapshot stands at its first page
      ASSERT_TRUE(token);
      EXPECT_EQ(ann.client.get(base + "&page_token=" + *token).status, 400)
          << "a token's ':' must be percent-encoded";
    }
  } while (token);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(nodes.size(), 5u);  // root, a, top, b, deep
  EXPECT_TRUE(nodes[0]["parent_id"].is_null());
  // The set spans the pages, so a parent may come on an earlier page than its child but never
  // after it. A reader can then insert nodes in the order received.
  std::set<std::string> seen;
  for (const auto& n : nodes) {
    if (!n["parent_id"].is_null()) {
      EXPECT_TRUE(seen.contains(n["parent_id"])) << n["name"];
    }
    EXPECT_NE(n["name"], "gone");
    seen.insert(n["id"].get<std::string>());
  }
  // The colon is already encoded here, so the token passes the check above and is refused for what
  // it names.
  EXPECT_EQ(ann.client.get(base + "&page_token=s999%3A0").error_code(), "SNAPSHOT_REQUIRED");
}

TEST_F(FeedsTest, IndexSnippetsPageAndReset) {
  const std::string text_id =
      upload_file(ann, root(), "notes.txt", content_of("meeting notes")).json()["node"]["id"];
  // The length is given because the leading NUL would otherwise end the string at once and leave
  // the file empty.
  upload_file(ann, root(), "blob.bin", content_of(std::string("\0\1\2", 3)));
  ann.client.del("/nodes/" + text_id, key(new_key()));
  server.set_page_caps({.snippets = 2});
  const std::string base = "/search/index-snippets?space_id=" + ann.personal.id + "&limit=1000";

  const auto first = ann.client.get(base + "&since=0").json();
  ASSERT_EQ(first["snippets"].size(), 2u);
  // The text file's entry keeps its content as the summary although the file is already deleted;
  // the deletion is a third entry of its own. The binary file is summed up by its name.
  EXPECT_EQ(first["snippets"][0]["summary"], "meeting notes");
  EXPECT_EQ(first["snippets"][1]["summary"], "blob.bin");
  EXPECT_TRUE(first["has_more"].get<bool>());
  const auto second = ann.client.get(base + "&since=" + first["next_since"].dump()).json();
  ASSERT_EQ(second["snippets"].size(), 1u);
  EXPECT_TRUE(second["snippets"][0]["deleted"].get<bool>());
  EXPECT_FALSE(second["has_more"].get<bool>());
  EXPECT_EQ(second["next_since"], 3);

  server.reset_index_snippets(ann.personal.id);
  // After the reset, 1 is too old and 9 lies past the end. Only the newest position, 3, and a
  // fresh start from 0 are accepted.
  EXPECT_EQ(ann.client.get(base + "&since=1").error_code(), "SNAPSHOT_REQUIRED");
  EXPECT_EQ(ann.client.get(base + "&since=9").error_code(), "SNAPSHOT_REQUIRED");
  EXPECT_EQ(ann.client.get(base + "&since=3").status, 200);
  const auto again = ann.client.get(base + "&since=0").json();  // the client starts afresh
  ASSERT_EQ(again["snippets"].size(), 2u);
  EXPECT_EQ(again["snippets"][0]["summary"], "meeting notes");
  const SpaceInfo other = server.add_space(SpaceKind::Team, "Other");
  EXPECT_EQ(ann.client.get("/search/index-snippets?space_id=" + other.id + "&since=0&limit=1000")
                .error_code(),
            "FORBIDDEN");
}

TEST_F(FeedsTest, SearchFindsLiveNodesOfTheUsersSpaces) {
  upload_file(ann, root(), "Budget 2024.txt", content_of("numbers"));
  upload_file(ann, root(), "plan.txt", content_of("the budget plan"));
  const std::string gone =
      upload_file(ann, root(), "budget-old.txt", content_of("x")).json()["node"]["id"];
  ann.client.del("/nodes/" + gone, key(new_key()));
  const Account bob = make_account("bob@example.com");
  upload_file(bob, bob.personal.root_node_id, "budget.txt", content_of("bob's"));

  const Reply r = ann.client.get("/search?limit=50&q=" + encode("budget"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto hits = r.json();
  // Four files match the word, but one is deleted and one lies in bob's space, which leaves two.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["node"]["name"], "Budget 2024.txt");  // a name match ranks first
  EXPECT_EQ(hits[1]["node"]["name"], "plan.txt");
  EXPECT_EQ(hits[1]["snippet"], "the budget plan");
  EXPECT_TRUE(hits[0]["score"].is_number());

  // The space is sent as %20. The file plan.txt holds "budget" but not "2024", so one hit remains.
  EXPECT_EQ(ann.client.get("/search?limit=50&q=" + encode("Budget 2024")).json().size(), 1u);
  EXPECT_EQ(ann.client.get("/search?limit=50&q=Budget+2024").status, 400)
      << "a plus sign must come percent-encoded";
  EXPECT_EQ(ann.client.get("/search?limit=50&q=").status, 400);
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
