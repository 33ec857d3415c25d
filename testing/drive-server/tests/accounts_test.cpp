// Logins, device tokens, revocation and the device-code flow.
#include "server_fixture.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Tests device login, the refusal of tokens and the device-code flow against the server that the
// fixture provides. Requests go through TestClient, either without a token from anonymous() or
// with one that a login or the server handed out, and the tests compare status, error code and
// JSON. Adding users, revoking devices, deciding flows and moving the clock are direct calls on
// server. ann comes from the fixture with a client that is already linked.
class AccountsTest : public ServerTest {
 protected:
  // Leaves totp out of the object when none is given, so it cannot produce a null member; the null
  // case below writes its JSON by hand for that reason.
  static std::string login_body(const std::string& email, const std::string& password,
                                std::optional<std::string> totp = {}) {
    OJson j = OJson::object();
    j["email"] = email;
    j["password"] = password;
    if (totp) j["totp"] = *totp;
    j["device_name"] = "laptop";
    j["platform"] = "linux";
    j["client_version"] = "0.1.1";
    return j.dump();
  }
  // Each call builds a new client without a token, so no login carries over from one request to
  // the next.
  TestClient anonymous() const { return TestClient(server.base_url()); }
};

TEST_F(AccountsTest, LoginChecksPasswordAndTwoFactorCode) {
  // tom needs a code as well as a password, while ann logs in with the password alone, so the two
  // users cover both paths.
  server.add_user("tom@example.com", "pw", "123456");
  // The e-mail is matched without regard to case, the password exactly. An unknown user gets the
  // same answer as a wrong password, so the reply does not tell which e-mails exist. A null code
  // counts as a missing one.
  struct Case {
    const char* what;
    std::string body;
    long status;
    const char* code;
  } cases[] = {
      {"right password", login_body("ann@example.com", "secret"), 200, ""},
      {"e-mail in other case", login_body("Ann@Example.com", "secret"), 200, ""},
      {"wrong password", login_body("ann@example.com", "Secret"), 401, "UNAUTHORIZED"},
      {"unknown user", login_body("nobody@example.com", "secret"), 401, "UNAUTHORIZED"},
      {"code missing", login_body("tom@example.com", "pw"), 401, "TOTP_REQUIRED"},
      {"wrong code", login_body("tom@example.com", "pw", "654321"), 401, "TOTP_INVALID"},
      {"right code", login_body("tom@example.com", "pw", "123456"), 200, ""},
      {"null code",
       R"({"email":"tom@example.com","password":"pw","totp":null,"device_name":"d",)"
       R"("platform":"linux","client_version":"0.1.1"})",
       401, "TOTP_REQUIRED"},
      {"unknown platform",
       R"({"email":"ann@example.com","password":"secret","device_name":"d",)"
       R"("platform":"beos","client_version":"0.1.1"})",
       400, "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    // The cases share the same check lines, so the trace is what names the failing one.
    SCOPED_TRACE(c.what);
    const Reply r = anonymous().post("/auth/device/login", c.body, key(new_key()));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error_code(), c.code);
  }
}

// Checks the shape of the login answer first and then uses its token, so a token that is well
// placed but does not work also fails the test.
TEST_F(AccountsTest, LoginAnswerCarriesEveryMemberInOrderAndAWorkingToken) {
  const Reply r = anonymous().post("/auth/device/login", login_body("ann@example.com", "secret"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Parsed as ordered_json because plain json sorts its keys, which would hide a wrong order from
  // the comparisons below.
  const auto j = nlohmann::ordered_json::parse(r.body);
  // Comparing whole vectors catches a missing, an extra and a misplaced member alike.
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"device_id", "device_token", "user", "server_info"}));
  EXPECT_EQ(keys_of(j["user"]), (std::vector<std::string>{"id",
                                                          "org_id",
                                                          "email",
                                                          "display_name",
                                                          "org_role",
                                                          "server_role",
                                                          "storage_quota_bytes",
                                                          "package_id",
                                                          "storage_used_bytes",
                                                          "external_id",
                                                          "auth_type",
                                                          "auth_issuer",
                                                          "drive_enabled",
                                                          "status",
                                                          "personal_space_id",
                                                          "totp_enabled",
                                                          "locale",
                                                          "created_at",
                                                          "updated_at",
                                                          "last_login_at"}));
  EXPECT_EQ(keys_of(j["server_info"]),
            (std::vector<std::string>{"server_name", "server_version", "protocol_version",
                                      "capabilities", "max_file_size", "chunk_min", "chunk_avg",
                                      "chunk_max", "registration_open"}));
  EXPECT_EQ(j["server_info"]["chunk_avg"], 1048576);
  // Ties the answer to the fixture's ann: the space named here has to be the one the fixture
  // knows.
  EXPECT_EQ(j["user"]["personal_space_id"], ann.personal.id);

  const TestClient linked(server.base_url(), j["device_token"].get<std::string>());
  const auto spaces = linked.get("/spaces").json();
  // An ASSERT, because the lines below index the first element.
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0]["kind"], "personal");
  EXPECT_EQ(spaces[0]["permission"], "write");
  // One device was there before this login, and the login must add exactly one more.
  EXPECT_EQ(server.devices().size(), 2u);
}

// The refusals differ: a revoked device is told DEVICE_REVOKED, while unknown, absent and unlinked
// tokens all get UNAUTHORIZED.
TEST_F(AccountsTest, TokensAreRefusedOnceUnknownRevokedOrUnlinked) {
  EXPECT_EQ(TestClient(server.base_url(), "nope").get("/spaces").error_code(), "UNAUTHORIZED");
  EXPECT_EQ(anonymous().get("/spaces").error_code(), "UNAUTHORIZED");

  // Revokes a second device, so that ann's own token is still good for the unlinking below.
  const DeviceInfo second = server.add_device(ann.user.id);
  server.revoke_device(second.id);
  const Reply revoked = TestClient(server.base_url(), second.token).get("/spaces");
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.error_code(), "DEVICE_REVOKED");

  // Unlinking ends the token that made the request, so this has to be the last use of ann's client
  // that succeeds.
  EXPECT_EQ(ann.client.del("/auth/device").status, 204);
  EXPECT_EQ(ann.client.get("/spaces").error_code(), "UNAUTHORIZED");
}

// Follows one flow through start, a pending poll, approval and an approved poll. The order
// matters: the first poll has to come before the approval to see "pending".
TEST_F(AccountsTest, DeviceFlowFromStartToApproval) {
  const Reply start = anonymous().post(
      "/auth/device/start",
      R"({"device_name":"laptop","platform":"linux","client_version":"0.1.1"})", key(new_key()));
  ASSERT_EQ(start.status, 200) << start.body;
  const auto s = start.json();
  const std::string user_code = s["user_code"];
  // Fixes the length before the loop, which expects four letters or digits, a hyphen and four
  // more, as in ABCD-1234.
  ASSERT_EQ(user_code.size(), 9u);
  for (std::size_t i = 0; i < user_code.size(); ++i) {
    // The cast is needed because std::isalnum is undefined for negative char values.
    EXPECT_TRUE(i == 4 ? user_code[i] == '-'
                       : std::isalnum(static_cast<unsigned char>(user_code[i])))
        << user_code;
  }
  EXPECT_FALSE(s["device_code"].get<std::string>().empty());
  EXPECT_EQ(s["verification_url"], server.base_url() + "/app/device");
  EXPECT_EQ(s["interval_seconds"], 5);
  ASSERT_EQ(server.device_flows().size(), 1u);
  // The server has to list the same user code as the client was given, since the approval below
  // finds the flow by it.
  EXPECT_EQ(server.device_flows()[0].user_code, user_code);

  // The client polls with device_code, while user_code is what the approval takes. The same body
  // serves both polls.
  const std::string poll = R"({"device_code":")" + s["device_code"].get<std::string>() + R"("})";
  EXPECT_EQ(anonymous().post("/auth/device/poll", poll).json()["status"], "pending");
  const DeviceInfo device = server.approve_device_flow(user_code, ann.user.id);
  const auto approved = anonymous().post("/auth/device/poll", poll).json();
  EXPECT_EQ(approved["status"], "approved");
  // The login in the reply must be for the very device that the approval returned, with a token
  // that then opens /spaces.
  EXPECT_EQ(approved["login"]["device_id"], device.id);
  EXPECT_EQ(approved["login"]["device_token"], device.token);
  EXPECT_EQ(TestClient(server.base_url(), device.token).get("/spaces").status, 200);
  // The name was given at the start of the flow and has to survive until the device is created.
  EXPECT_EQ(device.name, "laptop");
}

TEST_F(AccountsTest, DeviceFlowEndsDeniedExpiredOrUnknown) {
  // Each call starts a flow of its own, so denying the first cannot affect the one that expires.
  auto start = [&] {
    return anonymous()
        .post("/auth/device/start",
              R"({"device_name":"d","platform":"linux","client_version":"0.1.1"})")
        .json();
  };
  // Returns the whole reply, so a caller can read the JSON or the HTTP status.
  auto poll = [&](const nlohmann::json& s) {
    return anonymous().post("/auth/device/poll",
                            R"({"device_code":")" + s["device_code"].get<std::string>() + R"("})");
  };
  const auto denied = start();
  server.deny_device_flow(denied["user_code"]);
  EXPECT_EQ(poll(denied).json()["status"], "denied");

  const auto late = start();
  // Moves the server's clock past the life of the flow just started, so the test need not wait.
  // The flow has to be started before the jump.
  server.set_now(server.now() + 601'000'000);
  EXPECT_EQ(poll(late).json()["status"], "expired");
  // Polls a second time after expiry and makes sure that no login is handed out.
  EXPECT_FALSE(poll(late).json().contains("login"));
  server.set_now(std::nullopt);

  // A denied or expired flow is answered through the status member, but a code that was never
  // issued is a 404 error.
  const Reply unknown = anonymous().post("/auth/device/poll", R"({"device_code":"nope"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error_code(), "NOT_FOUND");
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
