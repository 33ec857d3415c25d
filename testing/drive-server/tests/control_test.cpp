// The control of the standalone server: requests change the model and the fault rules as the
// in-process API would, and bad requests are answered, never fatal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "control_commands.hpp"
#include "control_socket.hpp"
#include "server_fixture.hpp"
#include "temp_dir.hpp"

namespace zimbrel::testing::drive_server {
namespace {

using Json = nlohmann::json;

// Drives the server through JSON control requests and checks the effect from the other side, by
// ann's HTTP client or by the server object itself. Most tests call the command handler in
// process, one line in and one JSON answer out; the last one puts the same handler behind a Unix
// socket. The handler reads ann.user while the fixture is being constructed, so ServerTest must
// have filled it in its constructor; SetUp would be too late.
class ControlTest : public ServerTest {
 protected:
  Json ask(const Json& request) { return Json::parse(control.run(request.dump())); }

  ControlCommands control{server, {ann.user}};
};

TEST_F(ControlTest, AddsATeamSpaceAndChangesItsMembers) {
  // The ids must be those the fixture got from the server object, so both ways lead to the same
  // model.
  const Json user = ask({{"op", "user"}, {"email", "ann@example.com"}});
  EXPECT_EQ(user["user_id"], ann.user.id);
  EXPECT_EQ(user["personal_space_id"], ann.personal.id);

  const Json added = ask({{"op", "add_space"}, {"name", "Team 1"}});
  ASSERT_TRUE(added["ok"]) << added;
  const std::string space = added["space_id"];
  // Asks again over HTTP at each call, so every check sees the membership as a client would at
  // that moment.
  const auto listed = [&] { return ann.client.get("/spaces").json(); };
  EXPECT_EQ(listed().size(), 1u) << "not a member yet";

  // The second round sends the same request for someone who is already a member. It must replace
  // the permission and not add a second entry, so the list stays at two.
  for (const auto& [access, permission] :
       std::vector<std::pair<std::string, std::string>>{{"write", "write"}, {"read", "read"}}) {
    SCOPED_TRACE(access);
    EXPECT_TRUE(ask({{"op", "member"},
                     {"space_id", space},
                     {"email", "ann@example.com"},
                     {"access", access}})["ok"]);
    const auto spaces = listed();
    ASSERT_EQ(spaces.size(), 2u);
    EXPECT_EQ(spaces[1]["permission"], permission);
  }
  EXPECT_TRUE(ask({{"op", "member"},
                   {"space_id", space},
                   {"email", "ann@example.com"},
                   {"access", "none"}})["ok"]);
  // Access "none" ends the membership; only the personal space is left.
  EXPECT_EQ(listed().size(), 1u);

  // The control lists the spaces of the model and not those of one user: the team space is still
  // there although ann has just left it.
  const Json spaces = ask({{"op", "spaces"}});
  ASSERT_EQ(spaces["spaces"].size(), 2u);
  EXPECT_EQ(spaces["spaces"][1], (Json{{"id", space}, {"name", "Team 1"}, {"kind", "team"}}));
}

TEST_F(ControlTest, ATreeListsLiveNodesParentsFirstWithTheirHashes) {
  const NodeInfo docs = server.create_folder(ann.personal.root_node_id, "Docs");
  const NodeInfo a = server.create_file(docs.id, "a b.txt", "hello");
  // Created and deleted at once, so that the tree has a node to leave out.
  server.delete_node(server.create_file(ann.personal.root_node_id, "gone.txt", "x").id);
  const Json tree = ask({{"op", "tree"}, {"space_id", ann.personal.id}});
  ASSERT_TRUE(tree["ok"]) << tree;
  // Whole objects are compared in order, so a folder must come before what lies in it. Paths start
  // below the root without a slash, folders carry an empty hash and size 0, and "hello" gives size
  // 5.
  EXPECT_EQ(
      tree["nodes"],
      (Json{
          {{"path", "Docs"}, {"folder", true}, {"hash", ""}, {"size", 0}},
          {{"path", "Docs/a b.txt"}, {"folder", false}, {"hash", *a.content_hash}, {"size", 5}}}));
}

TEST_F(ControlTest, ANodeIsDeletedByItsPath) {
  const NodeInfo docs = server.create_folder(ann.personal.root_node_id, "Docs");
  const NodeInfo a = server.create_file(docs.id, "a.txt", "hello");
  EXPECT_TRUE(ask({{"op", "delete"}, {"space_id", ann.personal.id}, {"path", "Docs"}})["ok"]);
  // Deleting the folder takes the file in it along. Both nodes can still be looked up by id and
  // are only marked with a deletion time.
  EXPECT_TRUE(server.node(docs.id)->deleted_at);
  EXPECT_TRUE(server.node(a.id)->deleted_at);
  // The same path again must fail, because a deleted node is no longer found by its path.
  const Json missing = ask({{"op", "delete"}, {"space_id", ann.personal.id}, {"path", "Docs"}});
  EXPECT_FALSE(missing["ok"]);
  EXPECT_FALSE(ask({{"op", "delete"}, {"space_id", ann.personal.id}, {"path", ""}})["ok"])
      << "the root is no node to delete";
}

TEST_F(ControlTest, DevicesAreRevokedByName) {
  // Two devices share a name, so the request must revoke both and report 2, while the third shows
  // that other names are left alone.
  const DeviceInfo laptop = server.add_device(ann.user.id, "laptop");
  const DeviceInfo again = server.add_device(ann.user.id, "laptop");
  const DeviceInfo desk = server.add_device(ann.user.id, "desk");
  const Json answer = ask({{"op", "revoke_device"}, {"name", "laptop"}});
  ASSERT_TRUE(answer["ok"]) << answer;
  EXPECT_EQ(answer["revoked"], 2);
  std::map<std::string, bool> revoked;
  for (const DeviceInfo& d : server.devices()) revoked[d.id] = d.revoked;
  EXPECT_TRUE(revoked[laptop.id]);
  EXPECT_TRUE(revoked[again.id]);
  EXPECT_FALSE(revoked[desk.id]);
  // Devices that are revoked already are not counted again, and finding none to revoke is an
  // answer, not an error.
  EXPECT_EQ(ask({{"op", "revoke_device"}, {"name", "laptop"}})["revoked"], 0);
}

TEST_F(ControlTest, FaultRulesAreAddedHeldReleasedAndCleared) {
  struct Case {
    Json request;
    int status;  // what a GET /spaces answers while the rule stands; 0: the connection drops
  };
  const std::vector<Case> cases = {
      {{{"kind", "error"}, {"status", 500}, {"code", "INTERNAL"}}, 500},
      {{{"kind", "error"}, {"status", 503}, {"code", "UNAVAILABLE"}, {"retry_after", "1"}}, 503},
      {{{"kind", "bare"}, {"status", 429}}, 429},
      {{{"kind", "drop"}, {"where", "before"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json request = c.request;
    // The table holds only what differs between the cases; operation, method and path are the same
    // for all and are added here.
    request["op"] = "fault";
    request["method"] = "GET";
    request["path"] = "/spaces";
    const Json added = ask(request);
    ASSERT_TRUE(added["ok"]) << added;
    const Reply reply = ann.client.get("/spaces");
    EXPECT_EQ(reply.status, c.status);
    if (c.request.contains("retry_after")) {
      EXPECT_EQ(reply.header("retry-after"), "1");
    }
    // The next case uses the same path, so this rule has to be gone first; the plain 200 after it
    // confirms that.
    EXPECT_TRUE(ask({{"op", "remove_fault"}, {"rule", added["rule"]}})["ok"]);
    EXPECT_EQ(ann.client.get("/spaces").status, 200);
  }

  const Json hold = ask({{"op", "fault"}, {"kind", "hold"}, {"path", "/spaces"}, {"times", 1}});
  ASSERT_TRUE(hold["ok"]) << hold;
  // The request blocks until the release, so it needs a thread of its own.
  std::thread held([&] { EXPECT_EQ(ann.client.get("/spaces").status, 200); });
  // Releasing before the request has reached the rule would find nothing held, and the count of 1
  // below would fail.
  ASSERT_TRUE(server.wait_until([&] { return server.fault_hits(hold["rule"]) == 1; }));
  EXPECT_EQ(ask({{"op", "release"}, {"rule", hold["rule"]}})["held"], 1);
  held.join();

  // Without method and path the rule is not tied to one request, so the GET below would be open to
  // it if clearing had left it in place.
  EXPECT_TRUE(ask({{"op", "fault"}, {"kind", "error"}, {"status", 500}, {"code", "X"}})["ok"]);
  EXPECT_TRUE(ask({{"op", "clear_faults"}})["ok"]);
  EXPECT_EQ(ann.client.get("/spaces").status, 200);
}

TEST_F(ControlTest, ABadRequestIsAnsweredWithItsReason) {
  const std::vector<std::string> lines = {
      "not json",
      "[1]",
      R"({"op":"launch"})",
      R"({"op":"user","email":"who@example.com"})",
      R"({"op":"member","space_id":"nope","email":"ann@example.com","access":"write"})",
      R"({"op":"fault","kind":"explode"})",
      R"({"op":"fault","kind":"error","status":"500","code":"X"})",
      R"({"op":"tree","space_id":"nope"})",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // Passes the raw line, since some of these are no JSON objects. A status given as a string
    // must also come back as an answer and not escape as an exception.
    const Json answer = Json::parse(control.run(line));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
  }
}

TEST_F(ControlTest, TheSocketServesLinesToItsOwnerOnly) {
  TempDir dir;
  const auto path = dir.path() / "control";
  {
    ControlSocket socket(path, [&](std::string_view line) { return control.run(line); });
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask leaves only the permission bits; the file type in st_mode would spoil the
    // comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Twice: one connection after the other.
    for (int round = 0; round < 2; ++round) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      // Two requests go out in one write, so the server must split its input at line feeds and
      // answer each line.
      const std::string requests = R"({"op":"spaces"})"
                                   "\n"
                                   R"({"op":"clear_faults"})"
                                   "\n";
      ASSERT_EQ(::write(fd, requests.data(), requests.size()),
                static_cast<ssize_t>(requests.size()));
      std::string answers;
      char buffer[4096];
      // A stream keeps no message borders: one read may bring half an answer or both. The loop
      // therefore counts line feeds, one for each answer.
      while (std::count(answers.begin(), answers.end(), '\n') < 2) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        answers.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      const auto nl = answers.find('\n');
      EXPECT_EQ(Json::parse(answers.substr(0, nl))["spaces"].size(), 1u);
      EXPECT_EQ(answers.substr(nl + 1), "{\"ok\":true}\n");
    }
  }
  // The inner block has ended and with it the socket object, whose destruction must remove the
  // file.
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed when the server stops";
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
