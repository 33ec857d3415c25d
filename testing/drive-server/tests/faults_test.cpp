// Fault rules: which requests they take, what they do to the answer, whether the request still
// reaches the model; and the request log.
#include <future>

#include "server_fixture.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Adds rules to the server that damage, replace or hold the answers to matching requests, then
// compares what the client got with what the model and the request log hold. A rule picks requests
// by method, path pattern, count and an optional predicate; without a count it takes one request
// and is spent. Held requests run on their own threads: the test waits until the rule has been
// hit, changes or checks the model, and then releases. The model is asked through the server
// object, where no HTTP rule can interfere.
class FaultsTest : public ServerTest {
 protected:
  Reply list() const { return ann.client.get("/spaces"); }
  Reply create(const std::string& name) const {
    // A new key for each call keeps one create from being taken for a repeat of another.
    return ann.client.post("/nodes", folder_body(ann.personal.id, ann.personal.root_node_id, name),
                           key(new_key()));
  }
  bool exists(const std::string& name) const {
    return server.find(ann.personal.id, name).has_value();
  }
};

TEST_F(FaultsTest, InjectedAnswersReplaceStatusBodyAndHeaders) {
  struct Case {
    const char* what;
    Fault fault;
    long status;
    std::string body;  // "" when only the code is checked
    const char* code;
    std::optional<std::string> retry_after;
  } cases[] = {
      {"error with Retry-After",
       Fault::error(429, "RATE_LIMITED", "slow down").with_retry_after("30"), 429, "",
       "RATE_LIMITED", "30"},
      {"error with details",
       Fault::error(409, "CONFLICT", "m", R"({"a":1})"),
       409,
       R"({"error":{"code":"CONFLICT","message":"m","details":{"a":1}}})",
       "CONFLICT",
       {}},
      {"no error body", Fault::bare(503), 503, "", "", {}},
      {"HTML body", Fault::bare(400, "<html></html>"), 400, "<html></html>", "", {}},
      {"duplicate members",
       Fault::raw(R"([{"id":1,"id":2}])"),
       200,
       R"([{"id":1,"id":2}])",
       "",
       {}},
      {"date form of Retry-After",
       Fault::bare(503).with_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), 503, "", "",
       "Wed, 21 Oct 2015 07:28:00 GMT"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No count is given, so the rule is used up by the next request. The plain 200 at the end of
    // the loop proves it, and the next case starts without leftovers.
    server.add_fault({.method = "GET", .path = "/spaces", .fault = c.fault});
    const Reply r = list();
    EXPECT_EQ(r.status, c.status);
    // The body is compared when either the table or the fault names one, and the fault's own wins.
    // The raw case needs literal text, since a JSON object in memory can't hold the member "id"
    // twice.
    if (!c.body.empty() || c.fault.body) {
      EXPECT_EQ(r.body, c.fault.body ? *c.fault.body : c.body);
    }
    EXPECT_EQ(r.error_code(), c.code);
    // Both sides are optional: a case without a value demands that the header is absent, not
    // merely empty.
    EXPECT_EQ(r.header("Retry-After"), c.retry_after);
    EXPECT_EQ(list().status, 200) << "the rule took one request";
  }
}

TEST_F(FaultsTest, AReplacedAnswerKeepsTheRequestFromTheModelUnlessAsked) {
  // An injected error keeps the request from the model by default; with_apply(true) below lets it
  // take effect and still answers 503. A client then sees a failure although its folder exists.
  server.add_fault({.method = "POST", .path = "/nodes", .fault = Fault::error(503, "UNAVAILABLE")});
  EXPECT_EQ(create("refused").status, 503);
  EXPECT_FALSE(exists("refused"));

  server.add_fault({.method = "POST",
                    .path = "/nodes",
                    .fault = Fault::error(503, "UNAVAILABLE").with_apply(true)});
  EXPECT_EQ(create("applied").status, 503);
  EXPECT_TRUE(exists("applied"));

  // A dropped answer is lost after the request took effect, unless told otherwise.
  server.add_fault(
      {.method = "POST", .path = "/nodes", .fault = Fault::dropped(Drop::BeforeAnswer)});
  EXPECT_NE(create("lost answer").error, CURLE_OK);
  EXPECT_TRUE(exists("lost answer"));
  server.add_fault({.method = "POST",
                    .path = "/nodes",
                    .fault = Fault::dropped(Drop::BeforeAnswer).with_apply(false)});
  EXPECT_NE(create("lost request").error, CURLE_OK);
  EXPECT_FALSE(exists("lost request"));
  const auto log = server.requests("POST", "/nodes");
  // All four creates are logged, whether they were applied or not. Entry 2 is the first dropped
  // one.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 503);
  EXPECT_EQ(log[2].status, 0) << "never answered";
}

TEST_F(FaultsTest, RulesMatchByMethodPathAndCountAndSkip) {
  // Takes the first two requests of three; the third passes and is not counted as a hit.
  const int twice = server.add_fault(
      {.method = "GET", .path = "/spaces/*/changes", .times = 2, .fault = Fault::bare(500)});
  // Without a method it fits every method. It lets one matching request through and then takes all
  // others until it is removed.
  const int later = server.add_fault(
      {.path = "/nodes/*", .times = kAlways, .skip = 1, .fault = Fault::bare(502)});
  // The predicate ties the rule to ann's token. Bob's request goes first below and must neither be
  // answered with 418 nor use up the rule's single turn.
  const int only_ann =
      server.add_fault({.path = "/spaces",
                        .when =
                            [&](const RecordedRequest& r) {
                              return r.header("authorization") == "Bearer " + ann.device.token;
                            },
                        .fault = Fault::bare(418)});
  // The request carries a query while the pattern has none, so the match must look at the path
  // alone.
  const std::string changes = "/spaces/" + ann.personal.id + "/changes?cursor=0&limit=10";
  EXPECT_EQ(ann.client.get(changes).status, 500);
  EXPECT_EQ(ann.client.get(changes).status, 500);
  EXPECT_EQ(ann.client.get(changes).status, 200);
  EXPECT_EQ(server.fault_hits(twice), 2);

  const std::string node = "/nodes/" + ann.personal.root_node_id;
  EXPECT_EQ(ann.client.get(node).status, 200);
  EXPECT_EQ(ann.client.get(node).status, 502);
  EXPECT_EQ(ann.client.get(node).status, 502);
  // The longer path doesn't fit the pattern, so the server's own answer to a GET there comes
  // through.
  EXPECT_EQ(ann.client.get(node + "/restore").status, 405) << "'*' stops at '/'";
  server.remove_fault(later);
  EXPECT_EQ(ann.client.get(node).status, 200);

  const Account bob = make_account("bob@example.com");
  EXPECT_EQ(bob.client.get("/spaces").status, 200);
  EXPECT_EQ(list().status, 418);
  EXPECT_EQ(server.fault_hits(only_ann), 1);
}

TEST_F(FaultsTest, RewrittenBodiesStartFromTheRealAnswer) {
  // The ordered JSON type keeps the members in the order the server sent them, so only the
  // deliberate changes differ. The text added at the end makes the body invalid JSON, which is why
  // the checks below search the raw string.
  server.add_fault({.path = "/spaces", .fault = Fault::rewrite([](const std::string& body) {
                                         auto j = nlohmann::ordered_json::parse(body);
                                         j[0].erase("changelog_seq");
                                         j[0]["extra"] = {1, 2};
                                         return j.dump() + " x";
                                       })});
  const Reply r = list();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with("}] x")) << r.body;
  EXPECT_EQ(r.body.find("changelog_seq"), std::string::npos);
  EXPECT_NE(r.body.find(R"("extra":[1,2])"), std::string::npos);
}

TEST_F(FaultsTest, TransportDamage) {
  const auto detail = ann.client
                          .get("/nodes/" + upload_file(ann, ann.personal.root_node_id, "f",
                                                       content_of("0123456789", 10))
                                               .json()["node"]["id"]
                                               .get<std::string>())
                          .json();
  const std::string chunk =
      "/chunks/" + detail["version"]["manifest"][0]["hash"].get<std::string>();
  // One grant serves all the cases, as a download does not use it up.
  const Headers grant{{"x-chunk-grant", detail["chunk_grant"].get<std::string>()}};
  const Headers range{{"x-chunk-grant", detail["chunk_grant"].get<std::string>()},
                      {"Range", "bytes=3-"}};
  // Builds a fault inside the table: starts from one that does nothing and lets the given function
  // set the members that matter.
  auto with = [](auto setup) {
    Fault f;
    setup(f);
    return f;
  };
  // The body is the 10 bytes "0123456789". A cut leaves fewer bytes than announced, which curl
  // reports as a partial file; dropping in the middle leaves 5. Announcing a greater length has
  // the same effect though all 10 arrive. Corruption changes the middle byte: '5' is 0x35, and XOR
  // with 0x5A gives 0x6F, so "01234o6789" arrives with no transport error. The last case has no
  // fault and shows that the range works, without which the ignored range would prove nothing.
  struct Case {
    const char* what;
    Fault fault;
    Headers headers;
    CURLcode error;
    long status;
    std::string body;
  } cases[] = {
      {"cut after 4 bytes", with([](Fault& f) { f.cut_after = 4; }), grant, CURLE_PARTIAL_FILE, 200,
       "0123"},
      {"dropped mid-body", Fault::dropped(Drop::MidBody), grant, CURLE_PARTIAL_FILE, 200, "01234"},
      {"dropped after the head", Fault::dropped(Drop::AfterHead), grant, CURLE_PARTIAL_FILE, 200,
       ""},
      {"longer length announced", with([](Fault& f) { f.content_length = 33554433; }), grant,
       CURLE_PARTIAL_FILE, 200, "0123456789"},
      {"chunked coding", with([](Fault& f) { f.chunked = true; }), grant, CURLE_OK, 200,
       "0123456789"},
      {"slow body", with([](Fault& f) {
         // 10 is no multiple of 3, so the last piece is shorter than the others; it must arrive
         // too.
         f.slow_piece = 3;
         f.slow_interval = std::chrono::milliseconds(1);
       }),
       grant, CURLE_OK, 200, "0123456789"},
      {"corrupted bytes", with([](Fault& f) { f.corrupt_body = true; }), grant, CURLE_OK, 200,
       std::string("01234") + static_cast<char>('5' ^ 0x5A) + "6789"},
      {"range ignored", with([](Fault& f) { f.ignore_range = true; }), range, CURLE_OK, 200,
       "0123456789"},
      {"range honoured", Fault{}, range, CURLE_OK, 206, "3456789"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.add_fault({.method = "GET", .path = "/chunks/*", .fault = c.fault});
    const Reply r = ann.client.get(chunk, c.headers);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  server.add_fault({.path = "/spaces", .fault = [] {
                      Fault f;
                      f.chunked = true;
                      return f;
                    }()});
  const Reply chunked = list();
  // The two headers exclude each other: in chunked coding the length is told by the pieces.
  EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(chunked.header("Content-Length"));
}

TEST_F(FaultsTest, AThrowingRewriteAnswers500AndTheServerServesOn) {
  server.add_fault({.path = "/spaces", .fault = Fault::rewrite([](const std::string& body) {
                                         // The added text makes the parser throw inside the
                                         // server's own handling of the request. The exception
                                         // must turn into an answer for this request and leave the
                                         // server able to serve the next.
                                         return nlohmann::json::parse(body + "garbage").dump();
                                       })});
  const Reply r = list();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error_code(), "INTERNAL");
  EXPECT_EQ(list().status, 200);
}

TEST_F(FaultsTest, HeldRequestsWaitForTheReleaseWhileOthersAreServed) {
  const int hold =
      server.add_fault({.method = "POST", .path = "/nodes", .times = 2, .fault = Fault::held()});
  // A held create does not return before the release, so each one needs its own thread.
  auto first = std::async(std::launch::async, [this] { return create("held 1"); });
  auto second = std::async(std::launch::async, [this] { return create("held 2"); });
  // Both must be held before going on. Otherwise the third create below could take one of the
  // rule's two places and block the test.
  ASSERT_TRUE(server.wait_until([&] { return server.fault_hits(hold) == 2; }));

  // Read whole and logged, not answered, not applied; everything else goes on.
  const auto held = server.requests("POST", "/nodes");
  ASSERT_EQ(held.size(), 2u);
  for (const auto& r : held) {
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.body.find("held"), std::string::npos);
  }
  EXPECT_EQ(list().status, 200);
  EXPECT_EQ(create("not held").status, 201) << "the rule held its two";
  // The third create was applied while these two were not, so holding stops a request before it
  // touches the model.
  EXPECT_FALSE(exists("held 1"));
  EXPECT_FALSE(exists("held 2"));

  // The result is the number of requests let go. Both creates are applied only now and answer as
  // if they had just arrived.
  EXPECT_EQ(server.release_fault(hold), 2);
  EXPECT_EQ(first.get().status, 201);
  EXPECT_EQ(second.get().status, 201);
  EXPECT_TRUE(exists("held 1"));
  EXPECT_TRUE(exists("held 2"));
}

TEST_F(FaultsTest, AHeldRequestMeetsTheModelAndTheFaultAsTheyAreAtItsRelease) {
  // `applied` tells whether the request reaches the model after its release. If it does, the name
  // taken meanwhile turns the answer into 409, for the plain hold as for the removed rule;
  // `status` is what counts when it does not, as with the injected 503.
  struct Case {
    const char* what;
    Fault fault;
    bool remove_instead;  // remove_fault releases too
    long status;
    bool applied;
  } cases[] = {
      {"plain hold", Fault::held(), false, 201, true},
      {"hold with an error",
       [] {
         Fault f = Fault::error(503, "UNAVAILABLE");
         // Holding is a property of its own and can be added to another fault, which then acts at
         // the release.
         f.hold = true;
         return f;
       }(),
       false, 503, false},
      {"removed rule", Fault::held(), true, 201, true},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folders of earlier cases stay in the model, so each case needs a new name to start from
    // a free one.
    const std::string name = "late " + std::to_string(++n);
    const int hold = server.add_fault({.method = "POST", .path = "/nodes", .fault = c.fault});
    auto held = std::async(std::launch::async, [&] { return create(name); });
    // The folder must be made after the create has been held. Made earlier, it would not show
    // which state of the model the request met.
    ASSERT_TRUE(server.wait_until([&] { return server.fault_hits(hold) == 1; }));
    // The name is taken meanwhile by someone else: the held create meets that at its release.
    server.create_folder(ann.personal.root_node_id, name);
    if (c.remove_instead) {
      server.remove_fault(hold);
    } else {
      EXPECT_EQ(server.release_fault(hold), 1);
    }
    const Reply r = held.get();
    EXPECT_EQ(r.status, c.applied ? 409 : c.status);
    if (c.applied) {
      EXPECT_EQ(r.error_code(), "NAME_TAKEN");
    }
  }
}

// A stale answer: the model answered at arrival, the answer sent at the release.
TEST_F(FaultsTest, AHeldAnswerTellsTheModelAsItWasWhenTheRequestArrived) {
  const std::string tree = "/spaces/" + ann.personal.id + "/tree?limit=100";
  // Unlike a plain hold, this one lets the model answer first and keeps back only the finished
  // answer.
  const int hold =
      server.add_fault({.method = "GET", .path = "/spaces/*/tree", .fault = Fault::held_answer()});
  auto held = std::async(std::launch::async, [&] { return ann.client.get(tree); });
  ASSERT_TRUE(server.wait_until([&] { return server.fault_hits(hold) == 1; }));
  EXPECT_EQ(create("made meanwhile").status, 201);
  EXPECT_EQ(server.release_fault(hold), 1);
  const Reply r = held.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("made meanwhile"), std::string::npos) << r.body;
  // A new request sees the folder, so its absence above comes from the age of the held answer and
  // not from a create that failed.
  EXPECT_NE(ann.client.get(tree).body.find("made meanwhile"), std::string::npos);
}

TEST(FaultsHoldTest, AServerStoppedWithHeldRequestsClosesThem) {
  // Owned by a pointer so that the test can destroy the server while a client is still waiting.
  auto server = std::make_unique<DriveServer>();
  const auto user = server->add_user("bo@example.com", "pw");
  const auto device = server->add_device(user.id);
  server->add_fault({.method = "GET", .path = "/spaces", .fault = Fault::held()});
  TestClient client(server->base_url(), device.token);
  auto held = std::async(std::launch::async, [&] { return client.get("/spaces"); });
  // Without this wait the server could be gone before the request arrives, and the client's error
  // would say nothing about held requests.
  ASSERT_TRUE(server->wait_until([&] { return server->requests("GET", "/spaces").size() == 1; }));
  // Destruction must neither wait for a release that never comes nor leave the client hanging: its
  // connection is closed and the call ends with an error.
  server.reset();
  EXPECT_NE(held.get().error, CURLE_OK);
}

TEST_F(FaultsTest, TheLogKeepsEveryRequestAsSent) {
  const std::string k = new_key();
  ann.client.get("/spaces/" + ann.personal.id + "/changes?cursor=0&limit=1000");
  const std::string body = folder_body(ann.personal.id, ann.personal.root_node_id, "d");
  ann.client.post("/nodes", body, key(k));
  TestClient(server.base_url()).get("/nowhere");

  const auto all = server.requests();
  // Exactly the three requests sent here, so setting up the fixture leaves no entries in the log.
  ASSERT_EQ(all.size(), 3u);
  // The target is kept as sent, with prefix and query; path() cuts it at the question mark and
  // keeps the prefix.
  EXPECT_EQ(all[0].target, "/api/v1/spaces/" + ann.personal.id + "/changes?cursor=0&limit=1000");
  EXPECT_EQ(all[0].path(), "/api/v1/spaces/" + ann.personal.id + "/changes");
  EXPECT_LT(all[0].seq, all[1].seq);
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].body, body);
  // Header names are found whatever their case: one is looked up here in mixed case, the next in
  // lower case.
  EXPECT_EQ(all[1].header("Idempotency-Key"), k);
  EXPECT_EQ(all[1].header("content-type"), "application/json");
  EXPECT_EQ(all[1].status, 201);
  EXPECT_FALSE(all[2].header("authorization"));
  // The unknown path is answered 404 although no token was sent, and the refused request is logged
  // like the others.
  EXPECT_EQ(all[2].status, 404);
  EXPECT_EQ(server.requests("POST", "/nodes").size(), 1u);
  // An empty method fits all methods. The pattern may also be written with the API prefix and a
  // query, while the line above does without the prefix.
  EXPECT_EQ(server.requests("", "/api/v1/spaces/*/changes?cursor=0&limit=1000").size(), 1u);
  server.clear_requests();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
