/*
 * Checks how the login answer and the stored server information are read from JSON, and how the
 * latter is written back. The builders at the top make one good document; most tests change a
 * single member of it, dump it to text and look at the record or the protocol error that comes
 * out. The order of members in the builders is part of the tests, because the array form and the
 * text comparisons follow it. One group of cases puts the device token into broken documents and
 * checks that it stays out of the error text.
 */
#include "wire/account_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zimbrel::core::wire {
namespace {

using Json = nlohmann::ordered_json;

// The leak test searches error texts for the middle part, S3CRET, so a changed token must keep
// that part or the search would prove nothing.
constexpr std::string_view kToken = "tok-S3CRET-b1c2d3";

// Members stand in the order in which User declares its fields, and ordered_json keeps that order.
// The array-form test turns these values into a list read by position, so a new member has to go
// in at its declared place. All 20 are present, including the optional ones.
Json user_json() {
  return Json{
      {"id", "11111111-2222-4333-8444-555555555555"},
      {"org_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
      {"email", "ann@example.org"},
      {"display_name", "Ann Example"},
      {"org_role", "admin"},
      {"server_role", "none"},
      {"storage_quota_bytes", 1000000},
      {"package_id", "99999999-8888-4777-8666-555555555555"},
      {"storage_used_bytes", 4096},
      {"external_id", "ext-1"},
      {"auth_type", "stalwart"},
      {"auth_issuer", "https://id.example.org"},
      {"drive_enabled", true},
      {"status", "active"},
      {"personal_space_id", "01234567-89ab-4cde-8f01-23456789abcd"},
      {"totp_enabled", false},
      {"locale", "nl-NL"},
      {"created_at", "2024-01-31T09:05:00.000250Z"},
      {"updated_at", "2024-02-01T00:00:00+01:00"},
      {"last_login_at", "2024-02-02T10:00:00Z"},
  };
}

// The order matters here too: besides the array form, the test on extra members expects
// write_server_info to give exactly this document's dump.
Json server_info_json() {
  return Json{
      {"server_name", "drive.example.org"},
      {"server_version", "4.2.0"},
      {"protocol_version", 1},
      {"capabilities", {"search", "snippets"}},
      {"max_file_size", 53687091200ULL},
      {"chunk_min", 262144},
      {"chunk_avg", 1048576},
      {"chunk_max", 4194304},
      {"registration_open", false},
  };
}

// Each call builds a fresh document, so a test can change or erase members without touching
// another case.
Json login_json() {
  return Json{
      {"device_id", "0190c3a2-7b1e-7c00-8000-000000000001"},
      {"device_token", kToken},
      {"user", user_json()},
      {"server_info", server_info_json()},
  };
}

// Gives "" for an answer that was read, so a starts_with check on the result also fails when a bad
// document is wrongly accepted. It checks the error kind on the way, which spares each test from
// doing so.
std::string protocol_error_of(const Result<DeviceLoginResponse>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Protocol);
  return r.error().detail();
}

TEST(DeviceLoginResponseJson, ReadsEveryField) {
  auto login = read_device_login_response(login_json().dump());
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->device_id.to_string(), "0190c3a2-7b1e-7c00-8000-000000000001");
  EXPECT_EQ(login->device_token, kToken);

  const User& u = login->user;
  EXPECT_EQ(u.id.to_string(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(u.org_id.to_string(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(u.email, "ann@example.org");
  EXPECT_EQ(u.display_name, "Ann Example");
  EXPECT_EQ(u.org_role, OrgRole::Admin);
  EXPECT_EQ(u.server_role, ServerRole::None);
  EXPECT_EQ(u.storage_quota_bytes, 1000000u);
  ASSERT_TRUE(u.package_id);
  EXPECT_EQ(u.package_id->to_string(), "99999999-8888-4777-8666-555555555555");
  EXPECT_EQ(u.storage_used_bytes, 4096u);
  EXPECT_EQ(u.external_id, "ext-1");
  EXPECT_EQ(u.auth_type, AuthType::Stalwart);
  EXPECT_EQ(u.auth_issuer, "https://id.example.org");
  EXPECT_TRUE(u.drive_enabled);
  EXPECT_EQ(u.status, UserStatus::Active);
  ASSERT_TRUE(u.personal_space_id);
  EXPECT_FALSE(u.totp_enabled);
  EXPECT_EQ(u.locale, "nl-NL");
  // Times are microseconds since the Unix epoch: 09:05:00 UTC is 1706691900 seconds, and the
  // fraction .000250 adds the final 250.
  EXPECT_EQ(u.created_at, 1'706'691'900'000'250);
  // The +01:00 offset is taken off, so midnight on 1 February becomes 23:00 UTC on 31 January,
  // 1706742000 seconds.
  EXPECT_EQ(u.updated_at, 1'706'742'000'000'000);
  EXPECT_EQ(u.last_login_at, 1'706'868'000'000'000);

  const ServerInfo& s = login->server_info;
  EXPECT_EQ(s.server_name, "drive.example.org");
  EXPECT_EQ(s.server_version, "4.2.0");
  EXPECT_EQ(s.protocol_version, 1u);
  EXPECT_EQ(s.capabilities, (std::vector<std::string>{"search", "snippets"}));
  EXPECT_EQ(s.max_file_size, 53687091200u);
  // The three chunk sizes are checked through chunk_params_of, which covers both the reading and
  // the conversion to the shared parameter type.
  const common::ChunkParams p = chunk_params_of(s);
  EXPECT_EQ(p.chunk_min, 262144u);
  EXPECT_EQ(p.chunk_avg, 1048576u);
  EXPECT_EQ(p.chunk_max, 4194304u);
  EXPECT_FALSE(s.registration_open);
}

// An unknown name fails the whole login instead of falling back to some default role or status.
// Names are case-sensitive, so "Owner" is refused. The object form {"admin": null} is accepted as
// another spelling of "admin", but only with null as its value.
TEST(DeviceLoginResponseJson, UserEnumerationsAreStrict) {
  struct Case {
    const char* field;
    Json value;
    bool accepted;
  } cases[] = {
      {"org_role", "owner", true},
      {"org_role", "member", true},
      {"org_role", Json{{"admin", nullptr}}, true},
      {"org_role", "Owner", false},
      {"org_role", "guest", false},
      {"org_role", Json{{"admin", 1}}, false},
      {"server_role", "server_admin", true},
      {"server_role", "superuser", false},
      {"auth_type", "local", true},
      {"auth_type", "oidc", false},
      {"status", "suspended", true},
      {"status", "deleted", true},
      {"status", "pending", false},
      {"status", nullptr, false},
  };
  for (const auto& c : cases) {
    Json doc = login_json();
    doc["user"][c.field] = c.value;
    SCOPED_TRACE(doc["user"][c.field].dump());
    auto login = read_device_login_response(doc.dump());
    EXPECT_EQ(login.has_value(), c.accepted) << protocol_error_of(login);
  }
  // The message lists the accepted names in full but does not repeat "guest", the value that was
  // sent.
  Json doc = login_json();
  doc["user"]["org_role"] = "guest";
  EXPECT_TRUE(protocol_error_of(read_device_login_response(doc.dump()))
                  .starts_with("unknown variant, expected one of `owner`, `admin`, `member`"));
}

TEST(DeviceLoginResponseJson, OptionalUserFieldsMayBeAbsentOrNull) {
  const char* optional[] = {"storage_quota_bytes", "package_id",        "external_id",
                            "auth_issuer",         "personal_space_id", "last_login_at"};
  // Both ways of leaving a value out must give the same result, so the whole set is first erased
  // and then set to null.
  for (bool as_null : {false, true}) {
    Json doc = login_json();
    for (const char* field : optional) {
      if (as_null) {
        doc["user"][field] = nullptr;
      } else {
        doc["user"].erase(field);
      }
    }
    SCOPED_TRACE(doc["user"].dump());
    auto login = read_device_login_response(doc.dump());
    ASSERT_TRUE(login) << login.error().text();
    const User& u = login->user;
    // One present value makes the whole expression true, so this single check covers all six
    // fields.
    EXPECT_FALSE(u.storage_quota_bytes || u.package_id || u.external_id || u.auth_issuer ||
                 u.personal_space_id || u.last_login_at);
  }
}

TEST(DeviceLoginResponseJson, FirstMissingRequiredFieldIsReported) {
  // The field reported is the first one missing in declaration order, whatever order the members
  // were dropped in. Dropping updated_at and then email reports email, because User declares it
  // earlier. The same holds one level up: without user and device_id the answer is said to lack
  // device_id.
  struct Case {
    std::vector<const char*> drop_user;   // members removed from `user`
    std::vector<const char*> drop_login;  // members removed from the answer
    std::string missing;
  } cases[] = {
      {{"locale"}, {}, "locale"},
      {{"updated_at", "email"}, {}, "email"},
      {{"storage_used_bytes", "org_role"}, {}, "org_role"},
      {{"id", "created_at"}, {}, "id"},
      {{}, {"server_info"}, "server_info"},
      {{}, {"server_info", "device_token"}, "device_token"},
      {{}, {"user", "device_id"}, "device_id"},
  };
  for (const auto& c : cases) {
    Json doc = login_json();
    for (const char* f : c.drop_user) doc["user"].erase(f);
    for (const char* f : c.drop_login) doc.erase(f);
    SCOPED_TRACE(doc.dump());
    EXPECT_TRUE(protocol_error_of(read_device_login_response(doc.dump()))
                    .starts_with("missing field `" + c.missing + "` at line 1 column "));
  }
}

TEST(DeviceLoginResponseJson, ValueForms) {
  // Most values sit at or just past a limit: 4294967295 is the largest u32 and is read, while
  // 4294967296 and -1 are not. Right type is not enough for strings with a format: 30 February and
  // a text that is no id are refused. Null is refused for required members such as locale.
  struct Case {
    std::string path;  // "user/x" or "server_info/x"
    Json value;
    bool accepted;
  } cases[] = {
      {"server_info/protocol_version", 4294967295ULL, true},
      {"server_info/protocol_version", 4294967296ULL, false},
      {"server_info/protocol_version", -1, false},
      {"server_info/max_file_size", 18446744073709551615ULL, true},
      {"server_info/capabilities", Json::array(), true},
      {"server_info/capabilities", nullptr, false},
      {"server_info/capabilities", Json::array({1}), false},
      {"server_info/chunk_avg", 1000, true},  // checked when a connection opens, not here
      {"server_info/chunk_min", 0, true},
      {"server_info/registration_open", 1, false},
      {"server_info/server_name", nullptr, false},
      {"user/storage_used_bytes", -5, false},
      {"user/drive_enabled", "true", false},
      {"user/locale", nullptr, false},
      {"user/created_at", "2024-02-30T00:00:00Z", false},
      {"user/package_id", "not-a-uuid", false},
      {"user/email", "\xC3\xA9\\\"/", true},
  };
  for (const auto& c : cases) {
    Json doc = login_json();
    // The path is split at its slash, so "user/locale" sets doc["user"]["locale"]. The member
    // already exists there, so its value is replaced and nothing is added.
    const auto slash = c.path.find('/');
    doc[c.path.substr(0, slash)][c.path.substr(slash + 1)] = c.value;
    SCOPED_TRACE(c.path + " = " + c.value.dump());
    auto login = read_device_login_response(doc.dump());
    EXPECT_EQ(login.has_value(), c.accepted) << protocol_error_of(login);
  }
  // The same fault written as text nlohmann would not produce.
  std::string text = login_json().dump();
  // This has to match the dump to the letter, without a space after the colon. If the text were
  // not found, replace would get npos as its position and throw.
  const std::string from = R"("protocol_version":1)";
  text.replace(text.find(from), from.size(), R"("protocol_version":1.0)");
  EXPECT_TRUE(protocol_error_of(read_device_login_response(text))
                  .starts_with("invalid type: floating point `1.0`, expected u32"));
}

TEST(DeviceLoginResponseJson, ArrayFormAndUnknownMembers) {
  const Json user_object = user_json();
  const Json info_object = server_info_json();
  // The values are collected without their names, in the builder's order, so they reach the reader
  // as a list matched to fields by position.
  Json user = Json::array();
  for (const auto& [k, v] : user_object.items()) user.push_back(v);
  Json info = Json::array();
  for (const auto& [k, v] : info_object.items()) info.push_back(v);
  Json doc = login_json();
  doc["user"] = user;
  doc["server_info"] = info;
  // A member the reader does not know, even one with nested values, must not stop it from reading
  // the rest.
  doc["future_member"] = Json{{"nested", {1, 2, nullptr}}};
  auto from_arrays = read_device_login_response(doc.dump());
  ASSERT_TRUE(from_arrays) << from_arrays.error().text();
  auto from_objects = read_device_login_response(login_json().dump());
  ASSERT_TRUE(from_objects);
  EXPECT_EQ(from_arrays->user, from_objects->user);
  EXPECT_EQ(from_arrays->server_info, from_objects->server_info);

  // The element removed is last_login_at, which may be absent from an object. In the array form
  // even an optional field needs its place, so 19 elements are an error.
  user.erase(user.size() - 1);  // one element short
  doc["user"] = user;
  EXPECT_TRUE(protocol_error_of(read_device_login_response(doc.dump()))
                  .starts_with("invalid length 19, expected struct User with 20 elements"));
}

TEST(DeviceLoginResponseJson, OnlyWhiteSpaceMayFollowTheAnswer) {
  const std::string body = login_json().dump();
  EXPECT_TRUE(read_device_login_response(body + " \r\n\t"));
  // Form feed and the no-break space (C2 A0) count as white space elsewhere but not in JSON, which
  // allows only space, tab, line feed and carriage return.
  for (const std::string tail : {"x", "{}", "\f", "\xC2\xA0"}) {
    SCOPED_TRACE(tail);
    EXPECT_FALSE(protocol_error_of(read_device_login_response(body + std::string(tail))).empty());
  }
  // A NUL byte needs its own check with an explicit length: a string made from the literal "\0"
  // would be empty, and the body would be read without fault.
  EXPECT_FALSE(read_device_login_response(body + std::string(1, '\0')));
}

// A malformed answer still carries the device token; the error is printed by the command-line
// tool and stored as a last error, so it must never quote the token.
TEST(DeviceLoginResponseJson, ErrorsNeverQuoteTheToken) {
  const std::string good = login_json().dump();
  const std::string tok = std::string(kToken);
  const std::string at_token = "\"device_token\":\"" + tok + "\"";
  // Index just past the token's closing quote. The cases count back from it: cut - 1 drops that
  // quote, and cut - 3 is the token's last character but one, which the three bad-byte cases
  // replace. S3CRET stays whole in front of it.
  const std::size_t cut = good.find(at_token) + at_token.size();
  // Puts a well-formed value into one member, so the text still parses and the fault is found only
  // when the record is read. The token then stands where an id or a record is expected.
  auto with = [&](const std::string& field, const std::string& json_value) {
    Json doc = login_json();
    doc[field] = Json::parse(json_value);
    return doc.dump();
  };
  const std::string cases[] = {
      good.substr(0, cut - 1),                                  // cut inside the token
      good.substr(0, cut),                                      // cut right after it
      good.substr(0, cut - 3) + "\x01" + good.substr(cut - 2),  // raw control character
      good.substr(0, cut - 3) + "\\q" + good.substr(cut - 2),   // bad escape
      good.substr(0, cut - 3) + "\xFF" + good.substr(cut - 2),  // bad UTF-8
      good.substr(0, cut) + " " + tok + good.substr(cut),       // bare word after it
      good.substr(0, cut) + "," + at_token + good.substr(cut),  // the member twice
      good + tok,                                               // trailing data
      good + "\"" + tok + "\"",
      with("device_id", "\"" + tok + "\""),
      with("user", "\"" + tok + "\""),
      with("server_info", "[\"" + tok + "\"]"),
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    auto login = read_device_login_response(body);
    ASSERT_FALSE(login);
    const std::string shown = login.error().text();
    EXPECT_TRUE(shown.starts_with("protocol: ")) << shown;
    // Looking for the middle of the token also catches an error that quotes only a part of it.
    EXPECT_EQ(shown.find("S3CRET"), std::string::npos) << shown;
    // The message must still give a position, since that is what helps to find the fault when the
    // text itself is not quoted.
    EXPECT_NE(shown.find(" at line 1 column "), std::string::npos) << shown;
  }
}

// Holds values that are easy to lose in a round trip: every kind of escape, an empty version, an
// empty list entry and the largest integers. The chunk sizes contradict each other (average 1000,
// maximum 7) to show that the stored copy is kept as it is, without judging them.
ServerInfo awkward_server_info() {
  ServerInfo s;
  // The length of 20 is given because the text contains a NUL, at which a plain literal would end.
  // It counts bytes, so the final two-byte character counts twice; change it along with the text.
  s.server_name = std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f \0/\xC3\xA9", 20);
  s.server_version = "";
  s.protocol_version = 4294967295u;
  s.capabilities = {"a", "", "\xE2\x82\xAC"};
  s.max_file_size = 18446744073709551615ull;
  s.chunk_min = 0;
  s.chunk_avg = 1000;
  s.chunk_max = 7;
  s.registration_open = true;
  return s;
}

TEST(ServerInfoStoredCopy, ExactTextAndRoundTrip) {
  const std::string text = write_server_info(awkward_server_info());
  EXPECT_EQ(text,
            "{\"server_name\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \\u0000/\xC3\xA9\","
            "\"server_version\":\"\",\"protocol_version\":4294967295,"
            "\"capabilities\":[\"a\",\"\",\"\xE2\x82\xAC\"],"
            "\"max_file_size\":18446744073709551615,\"chunk_min\":0,\"chunk_avg\":1000,"
            "\"chunk_max\":7,\"registration_open\":true}");
  auto back = read_server_info(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, awkward_server_info());
  // Writing what was just read must give the same text again, so a stored copy does not drift when
  // it is loaded and saved.
  EXPECT_EQ(write_server_info(*back), text);

  ServerInfo empty = awkward_server_info();
  empty.capabilities.clear();
  empty.registration_open = false;
  const std::string empty_text = write_server_info(empty);
  // An empty list is still written as a member, because capabilities is required when the copy is
  // read back.
  EXPECT_NE(empty_text.find("\"capabilities\":[],"), std::string::npos) << empty_text;
  EXPECT_TRUE(empty_text.ends_with("\"registration_open\":false}")) << empty_text;
}

TEST(ServerInfoStoredCopy, ExtraMembersAreDroppedOnTheWayThrough) {
  Json doc = server_info_json();
  doc["newer_field"] = Json{{"x", 1}};
  auto info = read_server_info(doc.dump());
  ASSERT_TRUE(info) << info.error().text();
  // With the unknown member gone, the document's dump is the expected output: both sides list the
  // same fields in the same order without spaces.
  doc.erase("newer_field");
  EXPECT_EQ(write_server_info(*info), doc.dump());
}

TEST(ServerInfoStoredCopy, BrokenCopiesAreProtocolErrors) {
  Json missing = server_info_json();
  missing.erase("chunk_avg");
  // The cases cover a lost field, text after the end, an empty text and valid JSON of the wrong
  // type. All are reported as protocol errors with a position, even the empty text.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {missing.dump(), "missing field `chunk_avg`"},
      {server_info_json().dump() + "x", "syntax error"},
      {"", "syntax error"},
      {"null", "invalid type: null, expected struct ServerInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto info = read_server_info(c.text);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), CoreError::Kind::Protocol);
    EXPECT_NE(info.error().detail().find(c.error), std::string::npos) << info.error().detail();
    EXPECT_NE(info.error().detail().find(" at line 1 column "), std::string::npos);
  }
}

TEST(PlatformJson, WireNames) {
  // These names are what is sent, quotes included, so renaming an enumerator must not change them.
  const std::pair<Platform, const char*> names[] = {
      {Platform::Macos, "\"macos\""},     {Platform::Windows, "\"windows\""},
      {Platform::Linux, "\"linux\""},     {Platform::Ios, "\"ios\""},
      {Platform::Android, "\"android\""}, {Platform::Web, "\"web\""},
  };
  for (const auto& [platform, text] : names) EXPECT_EQ(wire::write_json(platform), text);
}

}  // namespace
}  // namespace zimbrel::core::wire
