// Node rules of the model, through HTTP: creates, commits, moves, deletes, restores, quota.
#include "server_fixture.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Checks node writes from two sides: the HTTP answer, and the state read straight from the server
// object, such as content, versions, change log and quota. Reading the log position before and
// after a request shows whether it logged anything. Some case tables run on shared state, so a row
// may rely on the rows above it. The last fixture edits through the server object instead of HTTP
// and expects the same kinds of log entry.
class NodesTest : public ServerTest {
 protected:
  std::string root() const { return ann.personal.root_node_id; }
  std::uint64_t seq() const { return server.space(ann.personal.id)->changelog_seq; }
};

TEST_F(NodesTest, FileCreateAnswersNodeAndFirstVersionAndLogsOneChange) {
  // Four-byte chunks split the 11 bytes into 4, 4 and 3, so the manifest check below covers more
  // than one chunk.
  const Content c = content_of("hello world", 4);
  const Reply r = upload_file(ann, root(), "a.txt", c);
  ASSERT_EQ(r.status, 201) << r.body;
  // The ordered parser keeps members as they were sent. The plain json type sorts its keys, which
  // would hide a change of order.
  const auto j = nlohmann::ordered_json::parse(r.body);
  const auto& node = j["node"];
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"node", "version", "changelog_seq"}));
  EXPECT_EQ(keys_of(node),
            (std::vector<std::string>{
                "id", "space_id", "parent_id", "name", "kind", "current_version_id", "size_bytes",
                "content_hash", "mime_type", "modified_at", "created_at", "updated_at",
                "deleted_at", "created_by_device_id", "updated_by_device_id"}));
  EXPECT_EQ(node["kind"], "file");
  EXPECT_EQ(node["size_bytes"], 11);
  EXPECT_EQ(node["content_hash"], c.hash);
  EXPECT_EQ(node["modified_at"], kModifiedAt);
  EXPECT_EQ(node["created_by_device_id"], ann.device.id);
  EXPECT_EQ(node["current_version_id"], j["version"]["id"]);
  EXPECT_EQ(j["version"]["seq"], 1);
  EXPECT_EQ(j["version"]["manifest"].dump(), c.manifest.dump());
  // The root folder that came with the space is not in the log, so the first create gets number 1.
  EXPECT_EQ(j["changelog_seq"], 1);
  EXPECT_EQ(server.content(node["id"]), "hello world");
  const auto changes = server.changes(ann.personal.id);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].op, "create");
  EXPECT_EQ(server.space(ann.personal.id)->quota_used, 11u);
}

TEST_F(NodesTest, FolderCreateTakesContentHashNullOrAbsentButNoFileMembers) {
  struct Case {
    const char* extra;
    long status;
  } cases[] = {{"", 201}, {R"(,"content_hash":null)", 201}, {R"(,"size":0)", 400}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each case gets a name of its own, so an accepted create cannot make the next one fail with a
    // taken name.
    std::string body = folder_body(ann.personal.id, root(), "f" + std::to_string(n++));
    // The extra text goes in just before the closing brace, which is why the non-empty ones begin
    // with a comma.
    body.insert(body.size() - 1, c.extra);
    EXPECT_EQ(ann.client.post("/nodes", body, key(new_key())).status, c.status);
  }
}

TEST_F(NodesTest, RefusedCreatesChangeNothing) {
  const Reply first = upload_file(ann, root(), "taken.txt", content_of("abc"));
  const std::string taken_id = first.json()["node"]["id"];
  const std::string gone = make_folder(ann, root(), "gone").json()["node"]["id"];
  ASSERT_EQ(ann.client.del("/nodes/" + gone, key(new_key())).status, 200);
  const Content unsent = content_of("never uploaded");
  // The chunks of "abc" are stored by the first upload, so the check for missing chunks passes and
  // only the hash of the whole content is wrong.
  Content wrong_hash = content_of("abc");
  wrong_hash.hash = hash_of("abd");
  std::string upper_id = root();
  // The id keeps its digits and differs only in the case of its letters, so the refusal is about
  // spelling, not about an unknown parent.
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(ch));

  // The "name taken" row uses content whose chunk was never uploaded, yet it expects 409: the name
  // is judged before the chunks. The last three bodies are written out by hand because they need
  // an extra member, a repeated one and a timestamp without the expected fraction.
  struct Case {
    const char* what;
    std::string body;
    long status;
    const char* code;
  } cases[] = {
      {"name taken", file_body(ann.personal.id, root(), "taken.txt", content_of("x")), 409,
       "NAME_TAKEN"},
      {"deleted parent", folder_body(ann.personal.id, gone, "x"), 404, "NOT_FOUND"},
      {"missing chunks", file_body(ann.personal.id, root(), "n.txt", unsent), 400,
       "VALIDATION_ERROR"},
      {"hash of other content", file_body(ann.personal.id, root(), "h.txt", wrong_hash), 400,
       "VALIDATION_ERROR"},
      {"slash in name", folder_body(ann.personal.id, root(), "a/b"), 400, "VALIDATION_ERROR"},
      {"upper-case id", folder_body(ann.personal.id, upper_id, "u"), 400, "VALIDATION_ERROR"},
      {"unknown member",
       R"({"space_id":")" + ann.personal.id + R"(","parent_id":")" + root() +
           R"(","name":"u","kind":"folder","modified_at":")" + kModifiedAt + R"(","colour":"red"})",
       400, "VALIDATION_ERROR"},
      {"member twice",
       R"({"space_id":")" + ann.personal.id + R"(","parent_id":")" + root() +
           R"(","name":"u","name":"v","kind":"folder","modified_at":")" + kModifiedAt + R"("})",
       400, "VALIDATION_ERROR"},
      {"short timestamp",
       R"({"space_id":")" + ann.personal.id + R"(","parent_id":")" + root() +
           R"(","name":"u","kind":"folder","modified_at":"2024-05-01T10:00:00Z"})",
       400, "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = seq();
    const Reply r = ann.client.post("/nodes", c.body, key(new_key()));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error_code(), c.code);
    // An unmoved log position shows that the refusal left no change behind.
    EXPECT_EQ(seq(), before);
  }
  // The refusal carries the node that holds the name, so a client can find it without another
  // lookup.
  const Reply taken = ann.client.post(
      "/nodes", file_body(ann.personal.id, root(), "taken.txt", content_of("x")), key(new_key()));
  EXPECT_EQ(taken.json()["error"]["details"]["existing_node"]["id"], taken_id);
  const Reply missing =
      ann.client.post("/nodes", file_body(ann.personal.id, root(), "n.txt", unsent), {});
  // The whole file was never sent, so the list must be as long as the file's own list of chunks.
  EXPECT_EQ(missing.json()["error"]["details"]["missing"].size(), unsent.chunks.size());
}

TEST_F(NodesTest, CommitNeedsTheCurrentVersionAsBase) {
  const auto created = upload_file(ann, root(), "f.txt", content_of("one")).json();
  const std::string id = created["node"]["id"];
  const std::string v1 = created["version"]["id"];
  const Content two = content_of("two!");
  // A commit only refers to chunks by hash, so they have to be stored first.
  for (const auto& chunk : two.chunks) ann.client.put_chunk(chunk);

  const Reply ok =
      ann.client.post("/nodes/" + id + "/commit", commit_body(two, v1), key(new_key()));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string v2 = ok.json()["version"]["id"];
  EXPECT_EQ(ok.json()["version"]["seq"], 2);
  EXPECT_EQ(ok.json()["node"]["current_version_id"], v2);
  EXPECT_EQ(server.content(id), "two!");
  EXPECT_EQ(server.changes(ann.personal.id).back().op, "update");

  // Both a superseded base and no base at all are refused once the file has a version.
  for (const std::optional<std::string>& stale :
       {std::optional<std::string>(v1), std::optional<std::string>()}) {
    // The content equals what is already current, and it is still a conflict: the base decides,
    // not the bytes.
    const Reply conflict =
        ann.client.post("/nodes/" + id + "/commit", commit_body(two, stale), key(new_key()));
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.error_code(), "CONFLICT");
    const auto details = conflict.json()["error"]["details"];
    EXPECT_EQ(details["current_node"]["current_version_id"], v2);
    // This is the version a client must name as base in its next attempt.
    EXPECT_EQ(details["current_version_id"], v2);
  }
  // The upload and the one accepted commit make two; the refused commits added none.
  EXPECT_EQ(server.versions(id).size(), 2u);
}

TEST_F(NodesTest, CommitWithMissingChunksNamesThemAndChangesNothing) {
  const auto created = upload_file(ann, root(), "f.txt", content_of("one")).json();
  const std::string id = created["node"]["id"];
  const Content next = content_of("abcdefgh", 4);
  // The content splits into "abcd" and "efgh". Only the first is sent, so the error must name the
  // hash of the second and nothing else.
  ann.client.put_chunk(next.chunks[0]);
  const Reply r = ann.client.post("/nodes/" + id + "/commit",
                                  commit_body(next, created["version"]["id"]), key(new_key()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error_code(), "VALIDATION_ERROR");
  EXPECT_EQ(r.json()["error"]["details"]["missing"], nlohmann::json::array({hash_of("efgh")}));
  EXPECT_EQ(server.content(id), "one");
}

TEST_F(NodesTest, MovesAndRenamesAreLoggedWithTheirOps) {
  const std::string a = make_folder(ann, root(), "a").json()["node"]["id"];
  const std::string b = make_folder(ann, a, "b").json()["node"]["id"];
  const std::string f = upload_file(ann, root(), "f.txt", content_of("f")).json()["node"]["id"];
  // This file exists to hold the name that the "onto a taken name" case runs into.
  upload_file(ann, a, "g.txt", content_of("g"));

  // The rows build on each other: f is renamed in the root, moved into a, then moved into b as
  // h.txt, which is the path looked up at the end. Moving and renaming in one request logs a
  // single "move". An empty patch succeeds without a log entry, and moving a under its own child b
  // would close a loop.
  struct Case {
    const char* what;
    std::string node;
    std::string body;
    long status;
    std::string op;  // "" when nothing is logged
  } cases[] = {
      {"rename", f, R"({"name":"f2.txt"})", 200, "rename"},
      {"move", f, R"({"parent_id":")" + a + R"("})", 200, "move"},
      {"move and rename", f, R"({"name":"h.txt","parent_id":")" + b + R"("})", 200, "move"},
      {"no change", f, R"({})", 200, ""},
      {"into itself", a, R"({"parent_id":")" + b + R"("})", 400, ""},
      {"onto a taken name", b, R"({"name":"g.txt","parent_id":")" + a + R"("})", 409, ""},
      {"the root", root(), R"({"name":"x"})", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = seq();
    const Reply r = ann.client.patch("/nodes/" + c.node, c.body, key(new_key()));
    EXPECT_EQ(r.status, c.status) << r.body;
    // A logged case must add exactly one entry, so a move that wrote two would fail here as well.
    EXPECT_EQ(seq(), before + (c.op.empty() ? 0 : 1));
    if (!c.op.empty()) {
      EXPECT_EQ(server.changes(ann.personal.id).back().op, c.op);
    }
  }
  EXPECT_TRUE(server.find(ann.personal.id, "a/b/h.txt"));
}

TEST_F(NodesTest, DeletingAFolderTakesItsSubtreeAndRestoreBringsItBack) {
  const std::string a = make_folder(ann, root(), "a").json()["node"]["id"];
  const std::string b = make_folder(ann, a, "b").json()["node"]["id"];
  const std::string x = upload_file(ann, b, "x", content_of("12345")).json()["node"]["id"];
  const std::string y = upload_file(ann, a, "y", content_of("123")).json()["node"]["id"];
  ASSERT_EQ(ann.client.del("/nodes/" + y, key(new_key())).status, 200);  // deleted on its own
  // The live files held 5 + 3 bytes, and deleting y gave back its 3 at once.
  ASSERT_EQ(server.space(ann.personal.id)->quota_used, 5u);

  const Reply del = ann.client.del("/nodes/" + a, key(new_key()));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(del.json()["node"]["deleted_at"].is_null());
  EXPECT_EQ(server.changes(ann.personal.id).back().op, "delete");
  EXPECT_FALSE(server.find(ann.personal.id, "a"));
  // A deleted node can still be looked up by id, though no longer by path. The file is marked as
  // deleted although only its folder was named in the request.
  EXPECT_TRUE(server.node(x)->deleted_at);
  EXPECT_EQ(server.space(ann.personal.id)->quota_used, 0u);
  // Creating under a deleted folder is refused with NOT_FOUND: the client restores it.
  EXPECT_EQ(make_folder(ann, b, "new").status, 404);

  const std::uint64_t before = seq();
  // An empty string still counts as a body; std::nullopt in the request below sends none.
  const Reply restored = ann.client.post("/nodes/" + x + "/restore", "", key(new_key()));
  EXPECT_EQ(restored.status, 400) << "a restore carries no body and no Content-Type";
  // The request names x, but x lies under the deleted folder a, so the restore has to start from
  // a.
  const Reply r =
      ann.client.request("POST", "/nodes/" + x + "/restore", std::nullopt, key(new_key()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["node"]["deleted_at"].is_null());
  const auto changes = server.changes(ann.personal.id, before);
  // One entry stands for the whole subtree, and its node is the folder a, not the requested x.
  ASSERT_EQ(changes.size(), 1u);  // the folder came back, and everything deleted with it
  EXPECT_EQ(changes[0].op, "restore");
  EXPECT_EQ(changes[0].node.id, a);
  EXPECT_TRUE(server.find(ann.personal.id, "a/b/x"));
  EXPECT_FALSE(server.find(ann.personal.id, "a/y")) << "deleted before the folder: stays deleted";
  // Only the 5 bytes of x count again; y stays deleted and keeps its 3 out of the total.
  EXPECT_EQ(server.space(ann.personal.id)->quota_used, 5u);
}

TEST_F(NodesTest, RestoreIntoATakenNameIsRefused) {
  const std::string f = upload_file(ann, root(), "f", content_of("1")).json()["node"]["id"];
  ann.client.del("/nodes/" + f, key(new_key()));
  // This upload succeeds because a deleted node gives up its name, and that is what puts the
  // restore in conflict.
  upload_file(ann, root(), "f", content_of("2"));
  const Reply r = ann.client.request("POST", "/nodes/" + f + "/restore", std::nullopt, {});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error_code(), "NAME_TAKEN");
}

TEST_F(NodesTest, PermissionsQuotaAndFileSize) {
  // The quota is 10 bytes. Together with the file limit of 9 set below, it lets the first 8-byte
  // file pass both checks.
  const SpaceInfo team = server.add_space(SpaceKind::Team, "Team", 10);
  const SpaceInfo other = server.add_space(SpaceKind::Team, "Other");
  server.set_member(team.id, ann.user.id, Permission::Write);
  server.set_limits({.max_file_size = 9});

  EXPECT_EQ(upload_file(ann, team.root_node_id, "eight", content_of("12345678"), team.id).status,
            201);
  // Each row breaks one rule: 8 + 3 = 11 bytes exceed the quota of 10 though 3 is under the file
  // limit, 10 bytes exceed the limit of 9, and ann was never made a member of the other space.
  struct Case {
    const char* what;
    std::string space;
    std::string parent;
    std::string bytes;
    long status;
    const char* code;
  } cases[] = {
      {"over quota", team.id, team.root_node_id, "123", 413, "QUOTA_EXCEEDED"},
      {"over max_file_size", ann.personal.id, root(), "1234567890", 413, "FILE_TOO_LARGE"},
      {"not a member", other.id, other.root_node_id, "1", 403, "FORBIDDEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = upload_file(ann, c.parent, "n", content_of(c.bytes), c.space);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error_code(), c.code);
  }
  // A commit counts the new size against the old one.
  const auto eight = server.find(team.id, "eight");
  const Content ten = content_of("1234567890");
  // The limit is raised so that the quota alone decides. Replacing 8 bytes with 10 adds 2 and
  // reaches exactly 10, which is allowed; counted as an addition it would be 18 and refused.
  server.set_limits({.max_file_size = 100});
  for (const auto& chunk : ten.chunks) ann.client.put_chunk(chunk);
  EXPECT_EQ(ann.client
                .post("/nodes/" + eight->id + "/commit",
                      commit_body(ten, eight->current_version_id), key(new_key()))
                .status,
            200);
  EXPECT_EQ(server.space(team.id)->quota_used, 10u);

  // A member who may only read gets a code different from the one for a non-member, although both
  // answers are 403.
  server.set_member(team.id, ann.user.id, Permission::Read);
  const Reply read_only = make_folder(ann, team.root_node_id, "d", team.id);
  EXPECT_EQ(read_only.status, 403);
  EXPECT_EQ(read_only.error_code(), "READ_ONLY_SPACE");
}

}  // namespace
}  // namespace zimbrel::testing::drive_server

namespace zimbrel::testing::drive_server {
namespace {

// Uses the server object's own editing calls, which report misuse by throwing instead of by an
// HTTP status.
class HooksTest : public ServerTest {};

TEST_F(HooksTest, TestApiEditsAreLoggedLikeAnyOther) {
  const std::string root = ann.personal.root_node_id;
  // Chunks of two bytes split "hello" into "he", "ll" and "o", hence the three manifest entries.
  const NodeInfo file =
      server.create_file(root, "h.txt", "hello", {.device_id = "d0", .chunk_size = 2});
  EXPECT_EQ(file.created_by_device_id, "d0");
  EXPECT_EQ(server.versions(file.id).at(0).manifest.size(), 3u);
  EXPECT_EQ(server.content(file.id), "hello");
  // A file without bytes still gets a first version and a content hash; only its manifest has no
  // entries.
  const NodeInfo empty = server.create_file(root, "empty", "");
  EXPECT_EQ(empty.content_hash, hash_of(""));
  EXPECT_TRUE(server.versions(empty.id).at(0).manifest.empty());

  const NodeInfo updated = server.update_file(file.id, "hello again");
  EXPECT_EQ(server.versions(file.id).size(), 2u);
  EXPECT_EQ(updated.size_bytes, 11u);
  // No device is named for this update, so the field is left unset and does not take over the
  // creator's "d0".
  EXPECT_FALSE(updated.updated_by_device_id);

  const SpaceInfo team = server.add_space(SpaceKind::Team, "Team");
  // Renaming a root through this call renames the space itself, whereas the same rename over HTTP
  // is refused with 403.
  server.move_node(team.root_node_id, std::nullopt, "Renamed");
  EXPECT_EQ(server.space(team.id)->name, "Renamed");
  EXPECT_EQ(server.changes(team.id).back().op, "rename");

  server.purge_node(file.id);
  // A purge goes further than a delete: the node can no longer be found even by its id.
  EXPECT_FALSE(server.node(file.id));
  const ChangeInfo purge = server.changes(ann.personal.id).back();
  EXPECT_EQ(purge.op, "purge");
  // The file was live until the purge, yet the logged node is marked as deleted.
  EXPECT_TRUE(purge.node.deleted_at);
  // The 11 bytes of the purged file are released, and the remaining empty file takes up none.
  EXPECT_EQ(server.space(ann.personal.id)->quota_used, 0u);
  EXPECT_THROW(server.update_file(file.id, "x"), std::invalid_argument);
  // The live file "empty" holds the name, and a folder may not share it.
  EXPECT_THROW(server.create_folder(root, "empty"), std::invalid_argument);
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
