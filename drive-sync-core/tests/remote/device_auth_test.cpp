/*
 * Runs the device login, start and poll calls against a local drive server and checks both sides:
 * what the client returns and what the server recorded. The fixture builds a client without a
 * token, and its helpers make a request record, run the call to its end on the runtime and hand
 * back the Result. Faults queued on the server replace or damage answers, so a fault must be added
 * before the call it is meant for. Request counts then show which failures are retried, and they
 * add up within a test unless the record is cleared.
 */
#include "remote/device_auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drive_server.hpp"
#include "remote/server_url.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::remote {
namespace {

namespace ds = zimbrel::testing::drive_server;

// Full paths, as the server records them. The faults below name the same endpoints without the
// /api/v1 prefix.
constexpr const char* kLoginPath = "/api/v1/auth/device/login";
constexpr const char* kStartPath = "/api/v1/auth/device/start";
constexpr const char* kPollPath = "/api/v1/auth/device/poll";

class DeviceAuthTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use client_ without
  // checking it.
  void SetUp() override {
    auto url = normalize_server_url(server_.base_url());
    ASSERT_TRUE(url) << url.error().text();
    // Tiny backoff: retried attempts follow each other at once.
    RemoteClientConfig config;
    config.retry_base = std::chrono::milliseconds(1);
    config.retry_max = std::chrono::milliseconds(2);
    // No token is passed, since these calls are how a device gets one. max_attempts keeps its
    // default of 3, which the request counts of the retry tests rest on.
    auto client = build_remote_client(*url, std::nullopt, config);
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
  }

  // The device name is padded with a blank and a tab, so a login through this helper also shows
  // that the name is trimmed to "work laptop". A request that cannot be built comes back as the
  // same kind of error as a failed call.
  Result<wire::DeviceLoginResponse> login(const char* email, std::string password,
                                          std::optional<std::string> totp = std::nullopt) {
    auto request = make_device_login_request(email, std::move(password), std::move(totp),
                                             " work laptop\t", wire::Platform::Linux);
    if (!request) return fail(request.error());
    return runtime_.block_on(device_login(*client_, std::move(*request)));
  }

  // The name starts with a no-break space (C2 A0) and ends with a plain one; both must be gone
  // from the body that is sent.
  Result<DeviceStartResponse> start() {
    auto request = make_device_start_request("\xC2\xA0kitchen pc ", wire::Platform::Linux);
    if (!request) return fail(request.error());
    return runtime_.block_on(request_device_start(*client_, std::move(*request)));
  }

  // Returns the answer as read. Tests that want the outcome for the flow pass it on to
  // settle_poll_answer.
  Result<DevicePollResponse> poll(const std::string& device_code) {
    return runtime_.block_on(poll_device_flow(*client_, device_code));
  }

  static void expect_no_credentials(const ds::RecordedRequest& r) {
    EXPECT_FALSE(r.header("authorization").has_value());
    EXPECT_EQ(r.header("content-type"), "application/json");
  }

  // A version-7 UUID in hyphenated lower-case text.
  static void expect_v7_key(const std::optional<std::string>& key) {
    ASSERT_TRUE(key.has_value());
    auto id = Uuid::parse(*key);
    ASSERT_TRUE(id) << *key;
    // Writing the parsed id back must give the same text, which rules out other spellings such as
    // capitals, even if the parser would take them.
    EXPECT_EQ(id->to_string(), *key);
    // The upper four bits of byte 6 hold the UUID version.
    EXPECT_EQ(id->bytes[6] >> 4, 7) << *key;
  }

  // Members are destroyed in reverse order: the fixture lets go of the client first, then the
  // runtime that ran its calls ends, and the server goes last.
  ds::DriveServer server_;
  common::Runtime runtime_;
  std::shared_ptr<RemoteClient> client_;
};

TEST_F(DeviceAuthTest, LoginSendsItsBodyOnceAndReadsTheAnswer) {
  // Blanks of the password count: it is sent as given.
  const ds::UserInfo ann = server_.add_user("ann@example.com", " pass word ");
  auto answer = login("  ann@example.com\n", " pass word ");
  ASSERT_TRUE(answer) << answer.error().text();

  const auto sent = server_.requests("POST", kLoginPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kLoginPath);
  // The text is compared whole, so the order of members counts too, and a login without a code
  // must have no totp member at all. The e-mail has lost its blanks while the password kept them.
  EXPECT_EQ(sent[0].body,
            R"({"email":"ann@example.com","password":" pass word ","device_name":"work laptop",)"
            R"("platform":"linux","client_version":"0.1.1"})");
  expect_no_credentials(sent[0]);
  expect_v7_key(sent[0].header("idempotency-key"));

  // The answer is checked against the server's own record of the new device, not against fixed
  // values, because the server makes up the id and token.
  const auto devices = server_.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "work laptop");
  EXPECT_EQ(answer->device_id.to_string(), devices[0].id);
  EXPECT_EQ(answer->device_token, devices[0].token);
  EXPECT_EQ(answer->user.id.to_string(), ann.id);
  EXPECT_EQ(answer->user.email, "ann@example.com");
  ASSERT_TRUE(answer->user.personal_space_id);
  EXPECT_EQ(answer->user.personal_space_id->to_string(), ann.personal_space_id);
  EXPECT_EQ(answer->server_info.server_name, "zimbrel-test-server");
  // server_ was built without settings, so a default ServerLimits has the numbers it announces.
  const ds::ServerLimits limits;
  EXPECT_EQ(answer->server_info.max_file_size, limits.max_file_size);
  EXPECT_EQ(answer->server_info.chunk_min, limits.chunk_min);
  EXPECT_EQ(answer->server_info.chunk_avg, limits.chunk_avg);
  EXPECT_EQ(answer->server_info.chunk_max, limits.chunk_max);
}

TEST_F(DeviceAuthTest, TwoFactorCodeIsSentAsGivenAndTotpRequiredPassesUnchanged) {
  // The third argument gives this user a two-factor code that a login must present.
  server_.add_user("bob@example.com", "pw", "123456");

  auto without = login("bob@example.com", "pw");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().server_code(), ErrorCode::TotpRequired);
  ASSERT_NE(without.error().server_error(), nullptr);
  EXPECT_EQ(without.error().server_error()->status, 401);
  EXPECT_EQ(without.error().text(), "server: TOTP_REQUIRED: a two-factor code is required");
  EXPECT_EQ(server_.requests("POST", kLoginPath).size(), 1u);  // final: not tried again

  // The right digits behind a blank are refused, which shows that the client does not trim the
  // code.
  auto padded = login("bob@example.com", "pw", " 123456");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().server_code(), ErrorCode::TotpInvalid);

  auto with = login("bob@example.com", "pw", "123456");
  ASSERT_TRUE(with) << with.error().text();
  const auto sent = server_.requests("POST", kLoginPath);
  // One request for each of the three logins: without a code, padded, and correct. A refused code
  // is as final as a missing one.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].body,
            R"({"email":"bob@example.com","password":"pw","totp":" 123456",)"
            R"("device_name":"work laptop","platform":"linux","client_version":"0.1.1"})");
  EXPECT_NE(sent[2].body.find(R"("password":"pw","totp":"123456","device_name")"),
            std::string::npos);
  // Every call has a key of its own.
  EXPECT_NE(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
  EXPECT_NE(sent[1].header("idempotency-key"), sent[2].header("idempotency-key"));
}

TEST_F(DeviceAuthTest, RetriedLoginRepeatsKeyAndBody) {
  server_.add_user("ann@example.com", "pw");
  // The fault answers twice and is then used up, so the third attempt, the last one allowed,
  // reaches the real login.
  const int unavailable = server_.add_fault({.method = "POST",
                                             .path = "/auth/device/login",
                                             .times = 2,
                                             .fault = ds::Fault::error(503, "UNAVAILABLE")});
  auto answer = login("ann@example.com", "pw");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(server_.fault_hits(unavailable), 2);

  auto sent = server_.requests("POST", kLoginPath);
  ASSERT_EQ(sent.size(), 3u);
  expect_v7_key(sent[0].header("idempotency-key"));
  // The same key marks the attempts as one login, so a server can tell a repeat from a second
  // login. A new key or a changed body on a retry would lose that.
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("idempotency-key"), sent[0].header("idempotency-key"));
    EXPECT_EQ(r.body, sent[0].body);
  }

  // Three failures: the third is returned and no fourth attempt is made.
  server_.clear_requests();
  // This fault does not run out, so only the client's limit of 3 attempts can end the call.
  server_.add_fault({.method = "POST",
                     .path = "/auth/device/login",
                     .times = ds::kAlways,
                     .fault = ds::Fault::error(503, "UNAVAILABLE", "down for a moment")});
  auto down = login("ann@example.com", "pw");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "server: UNAVAILABLE: down for a moment");
  sent = server_.requests("POST", kLoginPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].header("idempotency-key"), sent[0].header("idempotency-key"));
}

// The answer of a login that took effect, damaged on its way: the error is printed by the
// command-line tool and kept as a last error, so it must not carry the new device's token.
TEST_F(DeviceAuthTest, MalformedLoginAnswerKeepsTheTokenOutOfTheError) {
  server_.add_user("ann@example.com", "pw");
  // Each damage keeps the token in the body and breaks the answer after it or inside it.
  const std::function<std::string(const std::string&)> damages[] = {
      [](const std::string& body) {  // cut right after the token's text
        // 16 is the length of the searched text, so at is the token's first character. The cut
        // falls just before the closing quote and leaves the string open.
        const auto at = body.find("\"device_token\":\"") + 16;
        return body.substr(0, body.find('"', at));
      },
      [](const std::string& body) {  // a raw control character inside the token
        std::string out = body;
        // 20 is 16 for the searched text plus 4, so the byte lands behind the fourth character of
        // the token. JSON allows no raw control characters in a string.
        out.insert(out.find("\"device_token\":\"") + 20, 1, '\x01');
        return out;
      },
      [](const std::string& body) {  // a bare word after the token
        std::string out = body;
        // The search from at finds the token's closing quote, and the word goes right behind it,
        // where JSON expects a comma or a brace.
        const auto at = out.find("\"device_token\":\"") + 16;
        out.insert(out.find('"', at) + 1, " oops");
        return out;
      },
      [](const std::string& body) { return body + " trailing"; },
      [](const std::string& body) {  // an org_role a newer server might send
        // This body stays valid JSON. It fails later than the others, when the role is matched
        // against the known names.
        std::string out = body;
        const std::string from = "\"org_role\":\"member\"";
        return out.replace(out.find(from), from.size(), "\"org_role\":\"guest\"");
      },
  };
  for (std::size_t i = 0; i < std::size(damages); ++i) {
    SCOPED_TRACE(i);
    // Devices pile up over the rounds while requests are cleared: round i expects i + 1 devices
    // but a single request.
    server_.clear_requests();
    server_.add_fault(
        {.method = "POST", .path = "/auth/device/login", .fault = ds::Fault::rewrite(damages[i])});
    auto answer = login("ann@example.com", "pw");
    ASSERT_FALSE(answer);
    const std::string shown = answer.error().text();
    EXPECT_TRUE(shown.starts_with("protocol: ")) << shown;
    const auto devices = server_.devices();
    ASSERT_EQ(devices.size(), i + 1);  // the login took effect
    // Tokens of earlier rounds are looked for as well. Eight characters are enough to catch an
    // error that quotes only the start of a token.
    for (const auto& d : devices) {
      ASSERT_GE(d.token.size(), 8u);
      EXPECT_EQ(shown.find(d.token.substr(0, 8)), std::string::npos) << shown;
    }
    EXPECT_EQ(server_.requests("POST", kLoginPath).size(), 1u);  // decoding is never retried
  }
}

TEST_F(DeviceAuthTest, DeviceStartSendsItsBodyAndReadsTheAnswer) {
  // A fixed clock makes the expiry below an exact number.
  server_.set_now(1'706'691'900'000'000);
  const int limited = server_.add_fault({.method = "POST",
                                         .path = "/auth/device/start",
                                         .fault = ds::Fault::error(429, "RATE_LIMITED")});
  auto answer = start();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(server_.fault_hits(limited), 1);

  const auto sent = server_.requests("POST", kStartPath);
  // The 429 used up the first attempt; the second got the codes. Starting a flow is retried with
  // the same key and body, as a login is.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body,
            R"({"device_name":"kitchen pc","platform":"linux","client_version":"0.1.1"})");
  expect_no_credentials(sent[0]);
  expect_v7_key(sent[0].header("idempotency-key"));
  EXPECT_EQ(sent[1].header("idempotency-key"), sent[0].header("idempotency-key"));
  EXPECT_EQ(sent[1].body, sent[0].body);

  const auto flows = server_.device_flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(answer->device_code, flows[0].device_code);
  EXPECT_EQ(answer->user_code, flows[0].user_code);
  // The flow lives 600 s from the fixed clock, counted in microseconds: second 1,706,691,900
  // becomes 1,706,692,500.
  EXPECT_EQ(answer->expires_at, 1'706'691'900'000'000 + 600'000'000);
  EXPECT_EQ(answer->interval_seconds, 5u);
  EXPECT_TRUE(check_device_start(*answer));
  // The link starts from the server's own URL, not from the API base, so it has no /api/v1 in it.
  EXPECT_EQ(device_link_url(client_->server().url, answer->user_code),
            server_.base_url() + "/app/device?code=" + flows[0].user_code);
  EXPECT_EQ(flows[0].device_name, "kitchen pc");
}

TEST_F(DeviceAuthTest, PollFollowsTheFlowToItsEnd) {
  const ds::UserInfo ann = server_.add_user("ann@example.com", "pw");
  struct Flow {
    std::string device_code;
    std::string user_code;
  };
  // A lambda that returns a value cannot use ASSERT, so a failed start is reported and yields
  // empty codes.
  auto new_flow = [&]() -> Flow {
    auto answer = start();
    EXPECT_TRUE(answer);
    return answer ? Flow{answer->device_code, answer->user_code} : Flow{};
  };
  auto settled = [&](const Flow& f) { return settle_poll_answer(poll(f.device_code)); };

  const Flow approved = new_flow();
  auto pending = settled(approved);
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->status, DevicePollStatus::Pending);
  EXPECT_FALSE(pending->login);

  // Approval comes between two polls of the same flow: the first had to answer pending, and the
  // next one brings the login of the device made here.
  const ds::DeviceInfo device = server_.approve_device_flow(approved.user_code, ann.id);
  auto linked = settled(approved);
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->status, DevicePollStatus::Approved);
  ASSERT_TRUE(linked->login);
  EXPECT_EQ(linked->login->device_id.to_string(), device.id);
  EXPECT_EQ(linked->login->device_token, device.token);
  EXPECT_EQ(linked->login->user.email, "ann@example.com");

  const Flow denied = new_flow();
  server_.deny_device_flow(denied.user_code);
  // Denied and expired are outcomes, not errors: the Result holds a value and the status tells how
  // the flow ended.
  auto refused = settled(denied);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, DevicePollStatus::Denied);

  const Flow expired = new_flow();
  server_.expire_device_flow(expired.user_code);
  auto late = settled(expired);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, DevicePollStatus::Expired);

  // A flow the server no longer knows answers NOT_FOUND, which ends the flow as expired.
  auto unknown = poll("no-such-code");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().server_code(), ErrorCode::NotFound);
  auto gone = settle_poll_answer(std::move(unknown));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, DevicePollStatus::Expired);

  // Unlike login and start, a poll carries no idempotency key.
  for (const auto& r : server_.requests("POST", kPollPath)) {
    expect_no_credentials(r);
    EXPECT_FALSE(r.header("idempotency-key").has_value());
  }
  // The approved flow was polled first, so the front request has its device code.
  const auto first = server_.requests("POST", kPollPath).front();
  EXPECT_EQ(first.body, "{\"device_code\":\"" + approved.device_code + "\"}");
}

TEST_F(DeviceAuthTest, PollRetriesTransientFailuresAndRefusesBadAnswers) {
  auto flow = start();
  ASSERT_TRUE(flow) << flow.error().text();

  // One 429 and then the real answer make two requests: a poll is retried although it has no key.
  server_.add_fault({.method = "POST",
                     .path = "/auth/device/poll",
                     .fault = ds::Fault::error(429, "RATE_LIMITED")});
  auto pending = poll(flow->device_code);
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->status, DevicePollStatus::Pending);
  EXPECT_EQ(server_.requests("POST", kPollPath).size(), 2u);

  // error is the expected start of the message. The last two rows give only the kind, since the
  // rest is the JSON reader's wording.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"status":"approved"})", "protocol: approved device flow without login"},
      {R"({"status":"approved","login":null})", "protocol: approved device flow without login"},
      {R"({"status":"waiting"})", "protocol: unknown variant"},
      {R"({"status":"pending"} x)", "protocol: "},
      {"", "protocol: "},
  };
  // Nobody settles the flow, so one device code serves all rows; the fault replaces the answer,
  // whatever the server would have said.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.clear_requests();
    server_.add_fault(
        {.method = "POST", .path = "/auth/device/poll", .fault = ds::Fault::raw(c.body)});
    auto answer = settle_poll_answer(poll(flow->device_code));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().text().starts_with(c.error)) << answer.error().text();
    // An answer that arrived but makes no sense is final: asking again is left to the caller.
    EXPECT_EQ(server_.requests("POST", kPollPath).size(), 1u);
  }
}

}  // namespace
}  // namespace zimbrel::core::remote
