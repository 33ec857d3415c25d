// A repeated idempotency key replays the first successful answer and changes nothing again;
// error answers are not kept, so the same key works once the cause is mended.
#include "server_fixture.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Sends writes again under the same idempotency key and takes the length of the server's change
// log as proof of whether anything happened twice. The log is read straight from the server
// object, so a replayed answer cannot hide a second change. The tests cover replay, failed
// requests, the scope of a key and its spelling.
class IdempotencyTest : public ServerTest {
 protected:
  std::string root() const { return ann.personal.root_node_id; }
  std::size_t change_count() const { return server.changes(ann.personal.id).size(); }
};

TEST_F(IdempotencyTest, EveryWriteReplaysItsFirstAnswer) {
  const std::string folder = make_folder(ann, root(), "dir").json()["node"]["id"];
  const auto file = upload_file(ann, root(), "f", content_of("one")).json();
  const std::string file_id = file["node"]["id"];
  const Content two = content_of("two");
  // The chunks must be on the server before the commit case runs, or that commit would be refused.
  for (const auto& chunk : two.chunks) ann.client.put_chunk(chunk);

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::optional<std::string> body;
  } cases[] = {
      {"create", "POST", "/nodes", folder_body(ann.personal.id, root(), "new")},
      {"move", "PATCH", "/nodes/" + folder, R"({"name":"moved"})"},
      {"commit", "POST", "/nodes/" + file_id + "/commit",
       commit_body(two, file["version"]["id"].get<std::string>())},
      {"delete", "DELETE", "/nodes/" + file_id, std::nullopt},
      {"restore", "POST", "/nodes/" + file_id + "/restore", std::nullopt},
  };
  // The order of the cases matters: the commit needs the uploaded version as its base, and the
  // restore needs the delete before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string k = new_key();
    const Reply first = ann.client.request(c.method, c.path, c.body, key(k));
    ASSERT_EQ(first.status / 100, 2) << first.body;
    const std::size_t after_first = change_count();
    const Reply again = ann.client.request(c.method, c.path, c.body, key(k));
    EXPECT_EQ(again.status, first.status);
    // The bodies must match byte for byte. A create that ran again would carry a new node id.
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(change_count(), after_first);
  }
  // The upload made one version and the commit one more. The replayed commit, the delete and the
  // restore add none.
  EXPECT_EQ(server.versions(file_id).size(), 2u);
}

TEST_F(IdempotencyTest, AnErrorIsNotKeptSoTheKeyWorksOnceMended) {
  const auto file = upload_file(ann, root(), "f", content_of("one")).json();
  const std::string path = "/nodes/" + file["node"]["id"].get<std::string>() + "/commit";
  const Content next = content_of("next");
  const std::string body = commit_body(next, file["version"]["id"].get<std::string>());
  const std::string k = new_key();

  const Reply missing = ann.client.post(path, body, key(k));
  ASSERT_EQ(missing.error_code(), "VALIDATION_ERROR");
  for (const auto& chunk : next.chunks) ann.client.put_chunk(chunk);
  // Key and body are the same as before; only the stored chunks differ.
  const Reply mended = ann.client.post(path, body, key(k));
  EXPECT_EQ(mended.status, 200) << mended.body;
  // The base version is stale by now, so without the replay this third send would end in a
  // conflict.
  EXPECT_EQ(ann.client.post(path, body, key(k)).body, mended.body);
}

TEST_F(IdempotencyTest, AKeyBelongsToOneRequestAndOneDevice) {
  const std::string k = new_key();
  ASSERT_EQ(ann.client.post("/nodes", folder_body(ann.personal.id, root(), "a"), key(k)).status,
            201);
  const Reply other = ann.client.post("/nodes", folder_body(ann.personal.id, root(), "b"), key(k));
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.error_code(), "IDEMPOTENCY_KEY_REUSED");

  // The same key from another device of the same user is that device's own.
  const DeviceInfo second = server.add_device(ann.user.id, "second");
  const TestClient client2(server.base_url(), second.token);
  EXPECT_EQ(client2.post("/nodes", folder_body(ann.personal.id, root(), "c"), key(k)).status, 201);
  // The two changes are "a" and "c"; the refused "b" logged nothing.
  EXPECT_EQ(change_count(), 2u);
}

TEST_F(IdempotencyTest, AKeyMustBeALowerCaseUuid) {
  // The key has the shape of a UUID, and only its capital A and E break the rule.
  const Reply r = ann.client.post("/nodes", folder_body(ann.personal.id, root(), "a"),
                                  key("0191E8A0-0000-7000-8000-000000000000"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(change_count(), 0u);
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
