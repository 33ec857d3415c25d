// Node and space requests against the project's test drive server: its model, its idempotency
// replays and its fault injection.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive_server.hpp"
#include "pipeline_fixture.hpp"
#include "remote/node_requests.hpp"
#include "remote/request.hpp"
#include "remote/spaces.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::remote::test {
namespace {

namespace ds = zimbrel::testing::drive_server;
using namespace std::chrono_literals;

// For ids known to be well formed: the result of the parse is dereferenced without a check.
Uuid uuid(const std::string& text) { return *Uuid::parse(text); }

// Starts each test with one user, her personal space, one device and a client that holds the
// device's token. The members are initialised from one another from top to bottom, so their order
// must stay. personal_ is a copy taken at this point: its ids stay good, but a test that needs the
// current changelog number asks server_ again.
class DriveServerTest : public ClientTest {
 protected:
  explicit DriveServerTest(ds::Options options = {}) : server_(std::move(options)) {}

  std::shared_ptr<RemoteClient> client_for(std::optional<std::string> token,
                                           RemoteClientConfig config = {}) {
    return make_client_for(server_.base_url(), std::move(token), config);
  }

  // A folder create in the personal space's root.
  CreateNodeRequest folder(std::string name) const {
    // The parent is the same root each time, so two creates with one name collide. modified_at
    // counts microseconds, which is why the request body shows six digits after the seconds.
    return {.space_id = uuid(personal_.id),
            .parent_id = uuid(personal_.root_node_id),
            .name = std::move(name),
            .kind = wire::NodeKind::Folder,
            .modified_at = 1'714'557'600'000'000};  // 2024-05-01T10:00:00Z
  }

  // The API requests of one method and path pattern as the server received them.
  std::vector<ds::RecordedRequest> received(const std::string& method, const std::string& path) {
    return server_.requests(method, path);
  }

  ds::DriveServer server_;
  ds::UserInfo ann_ = server_.add_user("ann@example.com", "secret");
  ds::DeviceInfo device_ = server_.add_device(ann_.id);
  ds::SpaceInfo personal_ = *server_.space(ann_.personal_space_id);
  std::shared_ptr<RemoteClient> client_ = client_for(device_.token);
};

TEST_F(DriveServerTest, ListsTheSpacesOfTheAccount) {
  // The quotes in the name have to survive the JSON escaping between server and client.
  const auto team = server_.add_space(ds::SpaceKind::Team, "Team \"A\"", 5000);
  server_.set_member(team.id, ann_.id, ds::Permission::Read);
  server_.create_file(team.root_node_id, "a.txt", "hello");

  auto spaces = run(*client_, list_spaces(*client_));

  ASSERT_TRUE(spaces) << spaces.error().text();
  ASSERT_EQ(spaces->size(), 2u);
  const Space* mine = nullptr;
  const Space* theirs = nullptr;
  // The order of the list is not relied on. The conditional picks which of the two pointers to
  // assign: the personal space goes to mine and any other to theirs. If both entries fell on one
  // side, the other pointer would stay null and the ASSERT below would stop the test.
  for (const auto& s : *spaces) (s.id == uuid(personal_.id) ? mine : theirs) = &s;
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->kind, wire::SpaceKind::Personal);
  EXPECT_EQ(mine->permission, wire::Permission::Write);
  EXPECT_EQ(mine->root_node_id, uuid(personal_.root_node_id));
  EXPECT_FALSE(mine->quota.limit.has_value());
  EXPECT_EQ(theirs->kind, wire::SpaceKind::Team);
  EXPECT_EQ(theirs->name, "Team \"A\"");
  EXPECT_EQ(theirs->permission, wire::Permission::Read);
  // The limit is the 5000 given to add_space, and 5 is the size of "hello", the one file in the
  // space.
  EXPECT_EQ(theirs->quota, (SpaceQuota{5000, 5}));
  EXPECT_EQ(theirs->changelog_seq, server_.space(team.id)->changelog_seq);

  const auto reqs = received("GET", "/spaces");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/spaces");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + device_.token);
  // Compared whole, version included, so a change of the client's version needs a change here.
  EXPECT_EQ(reqs[0].header("User-Agent"), "zimbrel-sync-core/0.1.1");
}

// Takes one folder through its life: create, rename, delete, restore. Every step uses the node id
// from the first answer, and every change is checked twice, in the client's result and in the
// server's own state or the request it received.
TEST_F(DriveServerTest, CreatesMovesDeletesAndRestoresNodes) {
  // A fixed key, so that the header can be compared with it below.
  const Uuid key1 = *Uuid::parse("0190a0b1-c2d3-7e4f-8a5b-000000000001");
  auto created = run(*client_, create_node(*client_, folder("Docs"), key1));
  ASSERT_TRUE(created) << created.error().text();
  const auto docs = server_.find(personal_.id, "Docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(created->node.id, uuid(docs->id));
  EXPECT_EQ(created->node.kind, wire::NodeKind::Folder);
  EXPECT_EQ(created->node.modified_at, 1'714'557'600'000'000);
  EXPECT_EQ(created->node.created_by_device_id, uuid(device_.id));
  EXPECT_EQ(created->changelog_seq, server_.space(personal_.id)->changelog_seq);

  auto creates = received("POST", "/nodes");
  ASSERT_EQ(creates.size(), 1u);
  // The body is compared as text, so the order of the members and the form of the time are part of
  // the expectation. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(creates[0].body,
            fmt::format(R"({{"space_id":"{}","parent_id":"{}","name":"Docs","kind":"folder",)"
                        R"("modified_at":"2024-05-01T10:00:00.000000Z"}})",
                        personal_.id, personal_.root_node_id));
  EXPECT_EQ(creates[0].header("idempotency-key"), key1.to_string());
  EXPECT_EQ(creates[0].header("Content-Type"), "application/json");

  const Uuid node = created->node.id;
  auto renamed = run(*client_, mutate_node(*client_, HttpMethod::Patch, node_path(node),
                                           move_node_body({.name = "Papers"}), new_uuid_v7()));
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->node.name, "Papers");
  // Only the name is set in the move, so the body must hold nothing else: an unset parent is left
  // out, not sent as null.
  EXPECT_EQ(received("PATCH", "/nodes/*").at(0).body, R"({"name":"Papers"})");

  auto deleted = run(*client_, mutate_node(*client_, HttpMethod::Delete, node_path(node),
                                           std::nullopt, new_uuid_v7()));
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(deleted->node.deleted_at.has_value());
  EXPECT_FALSE(server_.find(personal_.id, "Papers").has_value());
  // at(0) throws when no request was recorded, so a missing request fails the test instead of
  // reading past the end.
  const auto del = received("DELETE", "/nodes/*").at(0);
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(del.header("Content-Type").has_value());
  // The key goes with every change, also one without a body, while Content-Type is sent only when
  // there is a body.
  EXPECT_TRUE(del.header("idempotency-key").has_value());

  auto restored = run(*client_, mutate_node(*client_, HttpMethod::Post, node_restore_path(node),
                                            std::nullopt, new_uuid_v7()));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_FALSE(restored->node.deleted_at.has_value());
  EXPECT_TRUE(server_.find(personal_.id, "Papers").has_value());
  EXPECT_FALSE(received("POST", "/nodes/*/restore").at(0).header("Content-Type").has_value());
}

TEST_F(DriveServerTest, NodeDetailCarriesTheVersionManifestAndGrant) {
  // Ten bytes in chunks of 4 make three chunks, at offsets 0, 4 and 8 with sizes 4, 4 and 2. The
  // last one, index 2, is checked below because it is the short one.
  const auto file =
      server_.create_file(personal_.root_node_id, "notes.txt", "0123456789", {.chunk_size = 4});

  auto detail = run(*client_, get_node_detail(*client_, uuid(file.id)));

  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->node.name, "notes.txt");
  EXPECT_EQ(detail->node.kind, wire::NodeKind::File);
  EXPECT_EQ(detail->node.size_bytes, 10u);
  ASSERT_TRUE(detail->version.has_value());
  EXPECT_EQ(detail->version->id, uuid(*file.current_version_id));
  ASSERT_TRUE(detail->version->manifest.has_value());
  ASSERT_EQ(detail->version->manifest->size(), 3u);
  EXPECT_EQ((*detail->version->manifest)[2].offset, 8u);
  EXPECT_EQ((*detail->version->manifest)[2].size, 2u);
  // The client holds the hash in decoded form, so it is turned back into hex to compare it with
  // the server's text.
  EXPECT_EQ(wire::content_hash_hex((*detail->version->manifest)[0].hash),
            server_.versions(file.id).at(0).manifest.at(0).hash);
  EXPECT_TRUE(detail->chunk_grant.has_value());
  const auto get = received("GET", "/nodes/*").at(0);
  EXPECT_EQ(get.target, "/api/v1/nodes/" + file.id);
  // A read changes nothing and therefore carries no idempotency key.
  EXPECT_FALSE(get.header("idempotency-key").has_value());
}

// Each refusal must reach the caller as its ErrorCode: a name already used, a parent that does not
// exist, an unknown token and a revoked device.
TEST_F(DriveServerTest, ServerRefusalsArriveAsTheirCodes) {
  ASSERT_TRUE(run(*client_, create_node(*client_, folder("Docs"), new_uuid_v7())));

  auto taken = run(*client_, create_node(*client_, folder("Docs"), new_uuid_v7()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().server_code(), ErrorCode::NameTaken);

  CreateNodeRequest orphan = folder("Lost");
  // Well formed but the id of no node, so the refusal comes from the server's lookup and not from
  // the format of the request.
  orphan.parent_id = *Uuid::parse("0190a0b1-c2d3-7e4f-8a5b-00000000dead");
  auto missing = run(*client_, create_node(*client_, orphan, new_uuid_v7()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().server_code(), ErrorCode::NotFound);

  auto stranger = client_for("not-a-token");
  auto refused = run(*stranger, list_spaces(*stranger));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().server_code(), ErrorCode::Unauthorized);
  // Errors may end up in logs, so the token must not appear in their text.
  EXPECT_EQ(refused.error().text().find("not-a-token"), std::string::npos);

  server_.revoke_device(device_.id);
  auto revoked = run(*client_, list_spaces(*client_));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().server_code(), ErrorCode::DeviceRevoked);
  // Final errors: one request each, and the gate stays open.
  EXPECT_EQ(received("GET", "/spaces").size(), 2u);
  EXPECT_FALSE(client_->api_gate().state().until.has_value());
}

// An answer lost after the server applied the create: the retry carries the same key and
// body, the server replays its first answer, and the folder exists once.
TEST_F(DriveServerTest, RetriedCreateIsAppliedOnce) {
  server_.add_fault(
      {.method = "POST", .path = "/nodes", .fault = ds::Fault::dropped(ds::Drop::BeforeAnswer)});
  // The one draw this needs, the jitter before the second attempt. 0 means no wait.
  random_->script({0});
  const Uuid key = new_uuid_v7();

  auto created = run(*client_, create_node(*client_, folder("Once"), key));

  ASSERT_TRUE(created) << created.error().text();
  const auto creates = received("POST", "/nodes");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].header("idempotency-key"), key.to_string());
  EXPECT_EQ(creates[1].header("idempotency-key"), key.to_string());
  EXPECT_EQ(creates[0].body, creates[1].body);
  // A second attempt handled as a new create would have met the existing folder and come back as
  // NameTaken, like the duplicate in the test above. One child and a successful result show that
  // the key was recognised.
  EXPECT_EQ(server_.children(personal_.root_node_id).size(), 1u);
  EXPECT_EQ(created->node.id, uuid(server_.find(personal_.id, "Once")->id));
}

// A call makes at most three attempts. For a fault that is retried, the requests are the spoiled
// answers plus one, up to three: 502 twice gives 3 requests and succeeds, 503 three times gives 3
// and fails. For the others one request is made and its error returned. A connection lost before
// the answer is retried, but one lost after the head has arrived is not.
TEST_F(DriveServerTest, InjectedFaultsAreRetriedOrNotAsTheirKindSays) {
  struct Case {
    const char* name;
    ds::Fault fault;
    // How many requests the fault spoils before the server answers normally again.
    int times;
    std::size_t requests;  // attempts the call makes
    bool succeeds;
    std::string error;  // a part of the error text when it fails
  };
  const Case cases[] = {
      {"503 three times", ds::Fault::bare(503), 3, 3, false,
       "server: UNAVAILABLE: HTTP 503 without a JSON error body"},
      {"500 once", ds::Fault::error(500, "INTERNAL", "boom"), 1, 2, true, ""},
      {"502 twice", ds::Fault::bare(502, "<html>bad gateway</html>"), 2, 3, true, ""},
      {"429 rate limited without Retry-After", ds::Fault::error(429, "RATE_LIMITED", "slow"), 1, 2,
       true, ""},
      // 429 and 503 ask to wait whatever their body holds: no body, a page, a cut body.
      {"429 without a body", ds::Fault::bare(429), 1, 2, true, ""},
      {"429 with an HTML page", ds::Fault::bare(429, "<html>slow down</html>"), 2, 3, true, ""},
      {"429 with its error body cut",
       [] {
         ds::Fault f = ds::Fault::error(429, "RATE_LIMITED", "slow");
         // Only the start of the JSON error body arrives, so the status alone has to decide that
         // the call is retried.
         f.cut_after = 5;
         return f;
       }(),
       1, 2, true, ""},
      {"429 three times without a body", ds::Fault::bare(429), 3, 3, false,
       "server: UNKNOWN: HTTP 429 without a JSON error body"},
      {"503 with an HTML page", ds::Fault::bare(503, "<html>down</html>"), 1, 2, true, ""},
      {"409 conflict", ds::Fault::error(409, "CONFLICT", "stale"), 1, 1, false,
       "server: CONFLICT: stale"},
      {"connection dropped before the answer", ds::Fault::dropped(ds::Drop::BeforeAnswer), 1, 2,
       true, ""},
      {"connection dropped after the head", ds::Fault::dropped(ds::Drop::AfterHead), 1, 1, false,
       "network: "},
      {"connection dropped mid body", ds::Fault::dropped(ds::Drop::MidBody), 1, 1, false,
       "network: "},
      {"503 with its error body cut",
       [] {
         ds::Fault f = ds::Fault::error(503, "UNAVAILABLE", "x");
         f.cut_after = 5;
         return f;
       }(),
       1, 2, true, ""},
      {"malformed body", ds::Fault::raw("[{"), 1, 1, false, "protocol: "},
      {"empty body", ds::Fault::raw(""), 1, 1, false, "protocol: "},
      {"object instead of array", ds::Fault::raw(R"({"spaces":[]})"), 1, 1, false,
       "protocol: invalid type"},
      {"trailing bytes", ds::Fault::raw("[] []"), 1, 1, false, "protocol: "},
      {"announced over the cap",
       [] {
         ds::Fault f = ds::Fault::raw("[]");
         // 32 MiB plus one byte, while the real body is only two bytes long. The refusal therefore
         // comes from the announced length, not from counting what was received.
         f.content_length = 33554433;
         return f;
       }(),
       1, 1, false, "protocol: response body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log belongs to the server and outlives a case, so it is emptied for the count of
    // requests below to cover this case alone.
    server_.clear_requests();
    // A new client for each case, so that no wait asked for by an earlier 429 or 503 is still held
    // in its API gate.
    auto client = client_for(device_.token);
    const int rule =
        server_.add_fault({.method = "GET", .path = "/spaces", .times = c.times, .fault = c.fault});
    // Zero for every jitter. Three attempts have at most two waits between them, so three draws
    // are enough.
    random_->script(std::vector<std::uint64_t>(3, 0));

    auto got = run(*client, list_spaces(*client));

    EXPECT_EQ(received("GET", "/spaces").size(), c.requests);
    if (c.succeeds) {
      ASSERT_TRUE(got) << got.error().text();
      // Just the personal space, as this test adds no other.
      EXPECT_EQ(got->size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    }
    // Keeps uses of the rule that are left over from spoiling the next case.
    server_.remove_fault(rule);
  }
}

TEST_F(DriveServerTest, RetryAfterSetsTheFloorOfTheNextAttempt) {
  server_.add_fault({.method = "GET",
                     .path = "/spaces",
                     .fault = ds::Fault::error(429, "RATE_LIMITED", "slow").with_retry_after("7")});
  random_->script({999'999'999});  // a jitter just under 1 s: Retry-After is longer

  auto got = run(*client_, list_spaces(*client_));

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(received("GET", "/spaces").size(), 2u);
  // One wait of exactly 7 s: the longer of the two is taken. Adding the jitter to Retry-After
  // would give 7.999999999 s, and ignoring the header 0.999999999 s.
  EXPECT_EQ(waits_, std::vector<Nanos>{7s});
}

// The delay a 429 asks for holds whatever its body: none, a page or a cut one.
TEST_F(DriveServerTest, RetryAfterOfA429WithoutAJsonBodyIsHonoured) {
  const struct {
    const char* name;
    ds::Fault fault;
  } cases[] = {
      {"no body", ds::Fault::bare(429)},
      {"an HTML page", ds::Fault::bare(429, "<html>slow down</html>")},
      {"a cut body",
       [] {
         ds::Fault f = ds::Fault::error(429, "RATE_LIMITED", "slow");
         f.cut_after = 3;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    // waits_ belongs to the fixture, so without this the second case would also see the 7 s of the
    // first.
    waits_.clear();
    auto client = client_for(device_.token);
    // The table is const and with_retry_after is called on an rvalue, so the case's fault is
    // copied first and the copy is moved from.
    ds::Fault fault = c.fault;
    const int rule = server_.add_fault(
        {.method = "GET", .path = "/spaces", .fault = std::move(fault).with_retry_after("7")});
    random_->script({999'999'999});  // a jitter just under 1 s: Retry-After is longer

    auto got = run(*client, list_spaces(*client));

    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(received("GET", "/spaces").size(), 2u);
    EXPECT_EQ(waits_, std::vector<Nanos>{7s});
    server_.remove_fault(rule);
  }
}

TEST_F(DriveServerTest, CutErrorBodyFallsBackToTheStatus) {
  ds::Fault cut = ds::Fault::error(409, "CONFLICT", "stale");
  // With the body whole, the same fault reads "server: CONFLICT: stale" in the table above. Cut
  // after 10 bytes it is no longer JSON, so the code and message are lost and only the status is
  // left for the text.
  cut.cut_after = 10;
  server_.add_fault({.method = "GET", .path = "/spaces", .fault = std::move(cut)});

  auto got = run(*client_, list_spaces(*client_));

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "server: UNKNOWN: HTTP 409 without a JSON error body");
  // Losing the body does not turn a 409 into an error worth retrying: there is still one request.
  EXPECT_EQ(received("GET", "/spaces").size(), 1u);
}

TEST_F(DriveServerTest, UnlinkEndsTheDevice) {
  auto done = run(*client_, unlink_device(*client_));

  ASSERT_TRUE(done) << done.error().text();
  const auto req = received("DELETE", "/auth/device").at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer " + device_.token);
  // The same client tries again with the token it still holds. Only the kind of the error is
  // checked: the server must be the one to refuse, with whichever code.
  auto after = run(*client_, list_spaces(*client_));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), CoreError::Kind::Server);
}

// Derives from ClientTest directly, because its server needs certificates before it can start. The
// order of the members carries this: dir_ exists first, certs_ is made from its path, and server_
// takes the certificate and key from certs_. Destruction runs the other way, so the directory
// outlives the server.
class DriveServerTlsTest : public ClientTest {
 protected:
  zimbrel::testing::TempDir dir_;
  zimbrel::testing::TestCertificates certs_ =
      zimbrel::testing::make_test_certificates(dir_.path(), {"localhost"}, {"127.0.0.1"});
  ds::DriveServer server_{ds::Options{.tls = ds::TlsOptions{.host = "localhost",
                                                            .cert_pem = certs_.server_cert_pem,
                                                            .key_pem = certs_.server_key_pem}}};
};

TEST_F(DriveServerTlsTest, SpeaksHttpsWithTheTestCa) {
  const auto ann = server_.add_user("ann@example.com", "secret");
  const auto device = server_.add_device(ann.id);
  // rfind from position 0 tests for a prefix. The host has to be localhost, one of the names the
  // certificate was made for.
  ASSERT_EQ(server_.base_url().rfind("https://localhost:", 0), 0u) << server_.base_url();
  // The CA file is passed in so that the client accepts the server's certificate, which comes from
  // the test's own set and not from a public authority.
  auto client = make_client_for(server_.base_url(), device.token, {}, certs_.ca_cert_file);
  // Makes sure that the request below really goes over TLS, since over plain HTTP the list of
  // spaces would look the same.
  ASSERT_TRUE(client->server().tls);

  auto spaces = run(*client, list_spaces(*client));

  ASSERT_TRUE(spaces) << spaces.error().text();
  ASSERT_EQ(spaces->size(), 1u);
  EXPECT_EQ((*spaces)[0].id, uuid(ann.personal_space_id));
}

}  // namespace
}  // namespace zimbrel::core::remote::test
