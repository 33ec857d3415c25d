/*
 * Checks the records of device login, start and poll without any network: bodies are compared as
 * exact text, and answers are read from JSON made here. A record passes through separate steps,
 * and the tests follow them: a request is made, which trims and checks it, and then written; an
 * answer is read, and then checked or settled. Reading judges form and types, while
 * check_device_start and settle_poll_answer judge whether the content can be used. The JSON
 * helpers give good answers that single tests change in one place.
 */
#include "remote/device_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace zimbrel::core::remote {
namespace {

using Json = nlohmann::ordered_json;

// Micros counts microseconds; this is one second of it.
constexpr Micros kSecond = 1'000'000;

// The e-mail literal is split in two because a hex escape takes every hex digit that follows: \xA0
// joined to the "a" of "ann" would be read as one longer number.
TEST(DeviceLoginBody, MembersInOrderAndTotpOnlyWhenGiven) {
  // E-mail and device name lose white space at both ends (NBSP and ideographic space
  // included); password and code are sent exactly as given.
  auto without = make_device_login_request(
      " \xC2\xA0"
      "ann@example.org\t",
      "  p\"w\\ \x01 ", std::nullopt, "\xE3\x80\x80my laptop\n", wire::Platform::Linux);
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(write_device_login_body(*without),
            R"({"email":"ann@example.org","password":"  p\"w\\ \u0001 ",)"
            R"("device_name":"my laptop","platform":"linux","client_version":"0.1.1"})");

  auto with = make_device_login_request("ann@example.org", "pw", " 123456 ", "laptop",
                                        wire::Platform::Linux);
  ASSERT_TRUE(with);
  EXPECT_EQ(write_device_login_body(*with),
            R"({"email":"ann@example.org","password":"pw","totp":" 123456 ",)"
            R"("device_name":"laptop","platform":"linux","client_version":"0.1.1"})");

  // An empty code is still a given code, so the member is written. Only nullopt leaves it out.
  auto empty_code = make_device_login_request("a@b", "pw", "", "laptop", wire::Platform::Macos);
  ASSERT_TRUE(empty_code);
  EXPECT_NE(write_device_login_body(*empty_code).find(R"("totp":"","device_name")"),
            std::string::npos);
  EXPECT_NE(write_device_login_body(*empty_code).find(R"("platform":"macos")"), std::string::npos);
}

TEST(DeviceRequestBodies, StartAndPoll) {
  auto start = make_device_start_request("  caf\xC3\xA9 \"pc\"  ", wire::Platform::Linux);
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_EQ(write_device_start_body(*start),
            "{\"device_name\":\"caf\xC3\xA9 \\\"pc\\\"\",\"platform\":\"linux\","
            "\"client_version\":\"0.1.1\"}");
  // The device code is not trimmed or checked, only escaped: the line feed becomes backslash and
  // n, and the slash stays as it is.
  EXPECT_EQ(write_device_poll_body("dc-1/\"x\"\n"), R"({"device_code":"dc-1/\"x\"\n"})");
}

TEST(DeviceRequestBodies, BlankDeviceNameIsRefused) {
  // The last name is made only of a no-break space and an ideographic space, which count as white
  // space here.
  for (const char* name : {"", "   ", "\t\r\n", "\xC2\xA0\xE3\x80\x80"}) {
    SCOPED_TRACE(name);
    auto login = make_device_login_request("a@b", "pw", std::nullopt, name, wire::Platform::Linux);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().text(), "invalid input: device name must not be empty");
    auto start = make_device_start_request(name, wire::Platform::Linux);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().text(), "invalid input: device name must not be empty");
  }
  // A zero-width space is no white space: the name is not blank.
  EXPECT_TRUE(make_device_start_request("\xE2\x80\x8B", wire::Platform::Linux));
}

// A start answer that reads and checks without error. Tests take a fresh copy and change it.
Json start_json() {
  return Json{
      {"device_code", "dc-0123456789"},
      {"user_code", "ABCD-1234"},
      {"verification_url", "https://elsewhere.example/verify"},
      {"expires_at", "2024-01-31T09:15:00Z"},
      {"interval_seconds", 5},
  };
}

TEST(DeviceStartAnswer, ReadsAndChecksTheCodes) {
  auto answer = read_device_start_response(start_json().dump());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->device_code, "dc-0123456789");
  EXPECT_EQ(answer->user_code, "ABCD-1234");
  // 2024-01-31T09:15:00Z is second 1,706,692,500 of the Unix epoch.
  EXPECT_EQ(answer->expires_at, 1'706'692'500 * kSecond);
  EXPECT_EQ(answer->interval_seconds, 5u);
  EXPECT_TRUE(check_device_start(*answer));

  // The accepted form is four ASCII letters or digits, a hyphen and four more, in capitals or
  // small letters. The device code is opaque and only must not be empty.
  struct Case {
    std::string user_code;
    std::string device_code;
    bool accepted;
  } cases[] = {
      {"ABCD-1234", "d", true},        {"abcd-12ef", "d", true},
      {"0000-zZzZ", "d", true},        {"ABCD1234", "d", false},
      {"ABCD-12345", "d", false},      {"ABC-D1234", "d", false},
      {"ABCD_1234", "d", false},       {"AB_D-1234", "d", false},
      {"AB\xC3\xA9-1234", "d", false},  // nine bytes, but a non-ASCII letter
      {"ABCD-123 ", "d", false},       {"", "d", false},
      {"ABCD-1234", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_code + " / " + c.device_code);
    // Starts from the good answer, so a refusal can come only from the two codes set here.
    DeviceStartResponse a = *answer;
    a.user_code = c.user_code;
    a.device_code = c.device_code;
    auto checked = check_device_start(a);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().text(), "protocol: malformed device flow answer");
    }
  }
}

TEST(DeviceStartAnswer, ReadingRules) {
  // drop lists members to remove; set replaces one or adds it. Where two are dropped, the error
  // names the one that comes first in start_json. 4294967296 is one more than a u32 can hold, and
  // an unknown member is ignored.
  struct Case {
    std::vector<const char*> drop;
    std::pair<const char*, Json> set;
    std::string error;  // "" = accepted
  } cases[] = {
      {{"verification_url", "user_code"}, {}, "missing field `user_code`"},
      {{"interval_seconds", "expires_at"}, {}, "missing field `expires_at`"},
      {{}, {"interval_seconds", -1}, "invalid value: integer `-1`, expected u32"},
      {{}, {"interval_seconds", 4294967296ULL}, "invalid value"},
      {{}, {"expires_at", "tomorrow"}, "timestamp is not valid RFC 3339"},
      {{}, {"device_code", nullptr}, "invalid type: null, expected a string"},
      {{}, {"extra", Json{{"a", 1}}}, ""},
  };
  for (const auto& c : cases) {
    Json doc = start_json();
    for (const char* f : c.drop) doc.erase(f);
    // A row with an empty set has a null name here and changes nothing.
    if (c.set.first) doc[c.set.first] = c.set.second;
    SCOPED_TRACE(doc.dump());
    auto answer = read_device_start_response(doc.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error().text();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind(), CoreError::Kind::Protocol);
      // Only the start is compared, so a row may leave out the tail of a long message.
      EXPECT_TRUE(answer.error().detail().starts_with(c.error)) << answer.error().detail();
    }
  }
}

TEST(DeviceFlowTiming, IntervalAndLifetime) {
  // The server's interval is held between 1 and 60 s: 0 becomes 1, so polls never follow without a
  // pause, and 61 becomes 60, so an approval is not noticed too late.
  const std::pair<std::uint32_t, std::uint32_t> intervals[] = {
      {0, 1}, {1, 1}, {30, 30}, {60, 60}, {61, 60}, {600, 60}, {UINT32_MAX, 60}};
  for (const auto& [given, used] : intervals) EXPECT_EQ(poll_interval_seconds(given), used);

  const Micros now = 1'706'692'500 * kSecond;
  // The lifetime is the time left from now, held between 0 and one hour: 7200 s ahead gives 3600
  // s, and a moment already past gives 0, not a negative number.
  struct Case {
    Micros expires_at;
    Micros lifetime;
  } cases[] = {
      {now - kSecond, 0},
      {now, 0},
      {now + 600 * kSecond, 600 * kSecond},
      {now + 3600 * kSecond, 3600 * kSecond},
      {now + 7200 * kSecond, 3600 * kSecond},
      {MAX_MICROS, 3600 * kSecond},
      {MIN_MICROS, 0},
      {std::numeric_limits<Micros>::min(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    EXPECT_EQ(flow_lifetime_micros(c.expires_at, now), c.lifetime);
  }
  // The distance between these two does not fit in Micros. A plain subtraction would overflow, yet
  // the result must still be the one-hour cap.
  EXPECT_EQ(flow_lifetime_micros(MAX_MICROS, std::numeric_limits<Micros>::min()), 3600 * kSecond);
}

TEST(DeviceFlowLink, BuiltFromServerUrlAndUserCode) {
  // The link is made from the configured server URL and the user code alone; the verification_url
  // of the answer has no part in it. A path in the server URL, such as /base, is kept.
  EXPECT_EQ(device_link_url("https://drive.example.org", "ABCD-1234"),
            "https://drive.example.org/app/device?code=ABCD-1234");
  EXPECT_EQ(device_link_url("http://127.0.0.1:8080/base", "abcd-0000"),
            "http://127.0.0.1:8080/base/app/device?code=abcd-0000");
}

// A login the reader accepts although the user has no personal_space_id, which is optional.
Json device_login_json() {
  return Json{
      {"device_id", "0190c3a2-7b1e-7c00-8000-000000000001"},
      {"device_token", "tok"},
      {"user",
       {{"id", "11111111-2222-4333-8444-555555555555"},
        {"org_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
        {"email", "ann@example.org"},
        {"display_name", "Ann"},
        {"org_role", "owner"},
        {"server_role", "none"},
        {"storage_used_bytes", 0},
        {"auth_type", "local"},
        {"drive_enabled", true},
        {"status", "active"},
        {"totp_enabled", false},
        {"locale", "en"},
        {"created_at", "2024-01-01T00:00:00Z"},
        {"updated_at", "2024-01-01T00:00:00Z"}}},
      {"server_info",
       {{"server_name", "s"},
        {"server_version", "1"},
        {"protocol_version", 1},
        {"capabilities", Json::array()},
        {"max_file_size", 1},
        {"chunk_min", 1},
        {"chunk_avg", 2},
        {"chunk_max", 3},
        {"registration_open", false}}},
  };
}

TEST(DevicePollAnswer, StatusAndLogin) {
  // A status may also come as an object with one null member, or the whole answer as an array read
  // by position. Names must match in case, and the order of members is free. An empty login object
  // is an error, unlike null or no login.
  struct Case {
    std::string body;
    std::optional<DevicePollStatus> status;  // none: the answer is unreadable
    bool login;
  } cases[] = {
      {R"({"status":"pending","login":null})", DevicePollStatus::Pending, false},
      {R"({"status":"pending"})", DevicePollStatus::Pending, false},
      {R"({"status":"denied"})", DevicePollStatus::Denied, false},
      {R"({"status":{"expired":null}})", DevicePollStatus::Expired, false},
      {R"(["denied",null])", DevicePollStatus::Denied, false},
      {Json{{"status", "approved"}, {"login", device_login_json()}}.dump(),
       DevicePollStatus::Approved, true},
      {Json{{"login", device_login_json()}, {"status", "pending"}}.dump(),
       DevicePollStatus::Pending, true},
      {R"({"status":"waiting"})", std::nullopt, false},
      {R"({"status":"Pending"})", std::nullopt, false},
      {R"({"login":null})", std::nullopt, false},
      {R"({"status":"approved","login":{}})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = read_device_poll_response(c.body);
    if (!c.status) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind(), CoreError::Kind::Protocol);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text();
    // Reading keeps a login that comes with a pending status; dropping it is the job of
    // settle_poll_answer.
    EXPECT_EQ(answer->status, *c.status);
    EXPECT_EQ(answer->login.has_value(), c.login);
  }
}

TEST(DevicePollAnswer, SettledAsThePendingFlowTakesIt) {
  // Only an approved flow may hand over a login, so the one sent along here must be gone once
  // settled.
  auto pending_with_login =
      read_device_poll_response(Json{{"status", "pending"}, {"login", device_login_json()}}.dump());
  ASSERT_TRUE(pending_with_login);
  auto pending = settle_poll_answer(std::move(pending_with_login));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, DevicePollStatus::Pending);
  EXPECT_FALSE(pending->login);

  // Approval without a login would end the flow with no token to use, so it becomes an error.
  auto approved_bare = settle_poll_answer(read_device_poll_response(R"({"status":"approved"})"));
  ASSERT_FALSE(approved_bare);
  EXPECT_EQ(approved_bare.error().text(), "protocol: approved device flow without login");

  auto approved = settle_poll_answer(read_device_poll_response(
      Json{{"status", "approved"}, {"login", device_login_json()}}.dump()));
  ASSERT_TRUE(approved);
  ASSERT_TRUE(approved->login);
  EXPECT_EQ(approved->login->device_token, "tok");

  // NOT_FOUND is the one server error tried here that turns into a value: the flow is gone, which
  // for the caller is the same as expired.
  ServerError not_found{.status = 404, .code = ErrorCode::NotFound, .message = "no such flow"};
  auto expired = settle_poll_answer(fail(CoreError::server(not_found)));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, DevicePollStatus::Expired);
  EXPECT_FALSE(expired->login);

  ServerError limited{.status = 429, .code = ErrorCode::RateLimited, .message = "slow down"};
  // These say nothing about the flow itself, so they come back with their text unchanged and must
  // not be taken for its end.
  const CoreError passed_on[] = {CoreError::server(limited), CoreError::network("refused"),
                                 CoreError::protocol("bad")};
  for (const CoreError& e : passed_on) {
    SCOPED_TRACE(e.text());
    auto settled = settle_poll_answer(fail(e));
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().text(), e.text());
  }
}

}  // namespace
}  // namespace zimbrel::core::remote
