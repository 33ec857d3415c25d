// Node and space requests as the server receives them, and their answers.

#include "remote/node_requests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline_fixture.hpp"
#include "remote/spaces.hpp"

namespace zimbrel::core::remote::test {
namespace {

// Spelled in upper case while kNodeJson and the expected targets use lower case, so ids must
// compare by value and be sent in lower case.
const Uuid kNode = *Uuid::parse("0190A0B1-C2D3-7E4F-8A5B-6C7D8E9F0A1B");
const Uuid kParent = *Uuid::parse("0190a0b1-c2d3-7e4f-8a5b-000000000002");
const Uuid kSpace = *Uuid::parse("0190a0b1-c2d3-7e4f-8a5b-000000000003");
const Uuid kKey = *Uuid::parse("0190a0b1-c2d3-7e4f-8a5b-0000000000ee");

// Pasted into the answers below as the value of a member. Its id has to be kNode, because the
// tests look up own commits under that id.
const std::string kNodeJson =
    R"({"id":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9f0a1b","space_id":"0190a0b1-c2d3-7e4f-8a5b-000000000003",)"
    R"("parent_id":"0190a0b1-c2d3-7e4f-8a5b-000000000002","name":"Docs","kind":"folder",)"
    R"("size_bytes":0,"modified_at":"2024-01-01T00:00:00Z","created_at":"2024-01-01T00:00:00Z",)"
    R"("updated_at":"2024-01-01T00:00:00Z"})";

// Position 9 is what the mutation test expects and checks against a read at 8. Doubled braces are
// fmt's escape for a literal one.
Answer mutation_answer() {
  return reply(200, fmt::format(R"({{"node":{},"changelog_seq":9}})", kNodeJson));
}

// The 503 makes the client try again and the 201 ends the run. Both attempts must carry the same
// key and the same body, since the key is what lets a server recognise the second as a repeat of
// the first.
TEST_F(PipelineTest, CreateNodeSendsItsBodyAndKeyOnEveryAttempt) {
  auto client = make_client();
  script({reply(503), reply(201, fmt::format(R"({{"node":{},"changelog_seq":4}})", kNodeJson))});
  random_->script({0});
  CreateNodeRequest request{.space_id = kSpace,
                            .parent_id = kParent,
                            .name = "Docs",
                            .kind = wire::NodeKind::Folder,
                            .modified_at = 1'000'000};

  auto got = run(*client, create_node(*client, request, kKey));

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->changelog_seq, 4u);
  EXPECT_EQ(got->node.id, kNode);
  // A read of the space from before it must not undo the creation.
  EXPECT_TRUE(client->own_commits().after(kNode, 3));
  // The creation got position 4: newer than a read at 3, but already contained in a read at 4.
  EXPECT_FALSE(client->own_commits().after(kNode, 4));
  EXPECT_FALSE(got->version.has_value());
  const std::string body =
      R"({"space_id":"0190a0b1-c2d3-7e4f-8a5b-000000000003",)"
      R"("parent_id":"0190a0b1-c2d3-7e4f-8a5b-000000000002","name":"Docs","kind":"folder",)"
      R"("modified_at":"1970-01-01T00:00:01.000000Z"})";
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/nodes");
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(r.has_line("Content-Type: application/json"));
    // has_line compares exactly, unlike header(), so the field name must arrive in lower case as
    // written here.
    EXPECT_TRUE(r.has_line("idempotency-key: 0190a0b1-c2d3-7e4f-8a5b-0000000000ee"));
  }
}

// All cases share one client, and case i is checked against request i, so each case must cause
// exactly one request.
TEST_F(PipelineTest, MutationsCarryTheirKeyAndABodyOnlyWhenMoving) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::string path;
    std::optional<std::string> body;
    const char* wire_method;
    const char* target;
  };
  const Case cases[] = {
      {"move", HttpMethod::Patch, node_path(kNode), move_node_body({.name = "Renamed"}), "PATCH",
       "/api/v1/nodes/0190a0b1-c2d3-7e4f-8a5b-6c7d8e9f0a1b"},
      {"move to nowhere", HttpMethod::Patch, node_path(kNode), move_node_body({}), "PATCH",
       "/api/v1/nodes/0190a0b1-c2d3-7e4f-8a5b-6c7d8e9f0a1b"},
      {"delete", HttpMethod::Delete, node_path(kNode), std::nullopt, "DELETE",
       "/api/v1/nodes/0190a0b1-c2d3-7e4f-8a5b-6c7d8e9f0a1b"},
      {"restore", HttpMethod::Post, node_restore_path(kNode), std::nullopt, "POST",
       "/api/v1/nodes/0190a0b1-c2d3-7e4f-8a5b-6c7d8e9f0a1b/restore"},
  };
  auto client = make_client();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    script({mutation_answer()});

    auto got = run(*client, mutate_node(*client, c.method, c.path, c.body, kKey));

    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->changelog_seq, 9u);
    EXPECT_TRUE(client->own_commits().after(kNode, 8));
    const auto r = requests().at(i);
    EXPECT_EQ(r.method, c.wire_method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("idempotency-key"), kKey.to_string());
    // nullopt sends neither a body nor a Content-Type, while an object without members is still a
    // body and is sent with one.
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
      EXPECT_TRUE(r.has_line("Content-Type: application/json"));
    } else {
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.header("Content-Type").has_value());
    }
  }
  // Index 1 is the move that changes nothing.
  EXPECT_EQ(requests()[1].body, "{}");
}

TEST(OwnCommitsTest, AChangeIsNewerThanReadsBeforeItUntilItsSpacesFeedPassesIt) {
  const Uuid other_space = *Uuid::parse("0190a0b1-c2d3-7e4f-8a5b-000000000004");
  const Uuid other_node = *Uuid::parse("0190a0b1-c2d3-7e4f-8a5b-000000000005");
  OwnCommits commits;
  commits.note(kSpace, kNode, 10);
  commits.note(kSpace, kNode, 7);  // an answer repeated late keeps the newest
  commits.note(other_space, other_node, 3);
  commits.note(kSpace, kParent, 0);  // a position the server did not give says nothing
  // The newest position kept is 10, and the comparison is strict: 10 is after 9 but not after 10.
  // kParent has no entry, so even 0 gives false.
  EXPECT_TRUE(commits.after(kNode, 9));
  EXPECT_FALSE(commits.after(kNode, 10));
  EXPECT_FALSE(commits.after(kParent, 0));

  // The feed of one space passing a change leaves another space's alone.
  commits.forget_through(kSpace, 9);
  EXPECT_TRUE(commits.after(kNode, 9));
  // Position 10 is now reached and the entry goes, so even a read at 0 finds nothing newer. The
  // other space's 3 stays although it is below 10, because forgetting goes by space.
  commits.forget_through(kSpace, 10);
  EXPECT_FALSE(commits.after(kNode, 0));
  EXPECT_TRUE(commits.after(other_node, 2));
}

TEST_F(PipelineTest, NodeDetailIsAPlainGet) {
  auto client = make_client();
  script({reply(
      200, fmt::format(R"({{"node":{},"version":null,"chunk_grant":"grant-1"}})", kNodeJson))});

  auto got = run(*client, get_node_detail(*client, kNode));

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->chunk_grant, "grant-1");
  const auto r = requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/nodes/0190a0b1-c2d3-7e4f-8a5b-6c7d8e9f0a1b");
  // A read changes nothing on the server, so there is no repeat to guard against and no key is
  // sent.
  EXPECT_FALSE(r.header("idempotency-key").has_value());
  EXPECT_FALSE(r.header("Content-Type").has_value());
  EXPECT_TRUE(r.body.empty());
}

TEST_F(PipelineTest, NameTakenKeepsTheExistingNodeInItsDetails) {
  auto client = make_client();
  script({reply(
      409,
      fmt::format(
          R"({{"error":{{"code":"NAME_TAKEN","message":"taken","details":{{"existing_node":{}}}}}}})",
          kNodeJson))});
  CreateNodeRequest request{.space_id = kSpace, .parent_id = kParent, .name = "Docs"};

  auto got = run(*client, create_node(*client, request, kKey));

  ASSERT_FALSE(got);
  // This has to stop the test on a mismatch, because the next step dereferences server_error().
  ASSERT_EQ(got.error().server_code(), ErrorCode::NameTaken);
  // The node in the error details has the same shape as in a success answer, so the ordinary node
  // parser reads it.
  auto existing =
      wire::node_from_json_value(got.error().server_error()->details.at("existing_node"));
  ASSERT_TRUE(existing) << existing.error().text();
  EXPECT_EQ(existing->id, kNode);
  // The conflict is final: a single recorded request shows that the 409 was not tried again.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(PipelineTest, ListSpacesAsksForSpacesAndFailsWhole) {
  auto client = make_client();
  const std::string space =
      R"({"id":"0190a0b1-c2d3-7e4f-8a5b-000000000003","org_id":"0190a0b1-c2d3-7e4f-8a5b-000000000004",)"
      R"("kind":"team","name":"Team","permission":"write","root_node_id":"0190a0b1-c2d3-7e4f-8a5b-000000000005",)"
      R"("changelog_seq":3,"quota":{"used":1},"created_at":"2024-01-01T00:00:00Z",)"
      R"("updated_at":"2024-01-01T00:00:00Z"})";
  std::string admin = space;
  // "write" with its quotes is 7 characters, and the quotes keep the match to a whole value. The
  // copy differs from `space` only in its permission.
  admin.replace(admin.find(R"("write")"), 7, R"("admin")");
  // The first call gets the valid list. The second gets the same space plus the copy with "admin",
  // and has to fail as a protocol error instead of returning the one good entry.
  script({reply(200, "[" + space + "]"), reply(200, "[" + space + "," + admin + "]")});

  auto listed = run(*client, list_spaces(*client));
  auto refused = run(*client, list_spaces(*client));

  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, kSpace);
  EXPECT_EQ((*listed)[0].kind, wire::SpaceKind::Team);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Protocol);
  EXPECT_EQ(requests().at(0).method, "GET");
  EXPECT_EQ(requests().at(0).target, "/api/v1/spaces");
}

}  // namespace
}  // namespace zimbrel::core::remote::test
