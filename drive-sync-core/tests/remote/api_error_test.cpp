/*
 * Checks how a failed HTTP response becomes a ServerError. The code, message and details come from
 * the JSON body if it has the expected shape, otherwise the status alone decides the code and a
 * fixed message is used. The retry delay comes from the header and doesn't depend on the body.
 * Text from the server has its control characters replaced before it is kept, since it is later
 * printed and stored.
 */
#include "remote/api_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zimbrel::core::remote {
namespace {

TEST(RetryAfter, OnlyDeltaSecondsCount) {
  // Spaces and tabs around the number are trimmed and one plus is allowed, but nothing may stand
  // between the plus and the digits. A no-break space is not trimmed. Its literal is split from
  // the "5" because a hex escape would otherwise take the digit as part of itself. The largest
  // accepted value is that of 32 bits; larger ones give none instead of being clamped.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"120", 120},
      {"  120\t", 120},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"+ 5", std::nullopt},
      {"5 5", std::nullopt},
      {"5\x01", std::nullopt},
      {"5\x7F", std::nullopt},
      {"\xC2\xA0"
       "5",
       std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(std::string("value: \"") + value + "\"");
    EXPECT_EQ(parse_retry_after(value), expected);
  }
}

struct BodyCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  ErrorCode code;
  std::string message;  // empty: the "without a JSON error body" form
  // A case that names no details expects an empty object, not JSON null.
  nlohmann::json details = nlohmann::json::object();
};

TEST(ServerErrorFromParts, DecodesTheBodyOrFallsBackToTheStatus) {
  // With an unusable body, 500 and above give Unavailable and lower statuses give Unknown, so 499
  // and 500 fall on different sides. A usable body overrides the status: QUOTA_EXCEEDED stands
  // even with 500. An unrecognised code still keeps the server's message. A malformed part costs
  // the whole body, so null details lose a valid code and message too.
  const BodyCase cases[] = {
      {"503 empty", 503, "", ErrorCode::Unavailable, ""},
      {"500 empty", 500, "", ErrorCode::Unavailable, ""},
      {"499 empty", 499, "", ErrorCode::Unknown, ""},
      {"400 html", 400, "<html><body>Bad Request</body></html>", ErrorCode::Unknown, ""},
      {"conflict with details", 409,
       R"({"error":{"code":"CONFLICT","message":"stale base","details":{"current_version_id":"x"}}})",
       ErrorCode::Conflict, "stale base", nlohmann::json{{"current_version_id", "x"}}},
      {"details absent", 404, R"({"error":{"code":"NOT_FOUND","message":"gone"}})",
       ErrorCode::NotFound, "gone"},
      {"extra members", 403,
       R"({"trace":[1,2],"error":{"hint":{"a":null},"code":"FORBIDDEN","message":"no"},"x":1})",
       ErrorCode::Forbidden, "no"},
      {"white space around", 429,
       " \r\n\t{\"error\":{\"code\":\"RATE_LIMITED\",\"message\":\"slow\"}} \n",
       ErrorCode::RateLimited, "slow"},
      {"unknown code", 418, R"({"error":{"code":"TEAPOT","message":"short and stout"}})",
       ErrorCode::Unknown, "short and stout"},
      {"UNKNOWN is not a wire name", 400, R"({"error":{"code":"UNKNOWN","message":"m"}})",
       ErrorCode::Unknown, "m"},
      {"codes match case", 404, R"({"error":{"code":"not_found","message":"m"}})",
       ErrorCode::Unknown, "m"},
      {"500 with a known code", 500, R"({"error":{"code":"QUOTA_EXCEEDED","message":"full"}})",
       ErrorCode::QuotaExceeded, "full"},
      // Every way the body is unusable.
      {"details null", 409, R"({"error":{"code":"CONFLICT","message":"m","details":null}})",
       ErrorCode::Unknown, ""},
      {"details an array", 409, R"({"error":{"code":"CONFLICT","message":"m","details":[]}})",
       ErrorCode::Unknown, ""},
      {"message missing", 409, R"({"error":{"code":"CONFLICT"}})", ErrorCode::Unknown, ""},
      {"message null", 409, R"({"error":{"code":"CONFLICT","message":null}})", ErrorCode::Unknown,
       ""},
      {"code missing", 502, R"({"error":{"message":"m"}})", ErrorCode::Unavailable, ""},
      {"code a number", 400, R"({"error":{"code":4,"message":"m"}})", ErrorCode::Unknown, ""},
      {"error null", 400, R"({"error":null})", ErrorCode::Unknown, ""},
      {"error missing", 400, R"({"code":"CONFLICT","message":"m"})", ErrorCode::Unknown, ""},
      {"duplicate code", 400, R"({"error":{"code":"CONFLICT","code":"NOT_FOUND","message":"m"}})",
       ErrorCode::Unknown, ""},
      {"duplicate error", 400,
       R"({"error":{"code":"CONFLICT","message":"m"},"error":{"code":"CONFLICT","message":"m"}})",
       ErrorCode::Unknown, ""},
      {"trailing text", 400, R"({"error":{"code":"CONFLICT","message":"m"}} x)", ErrorCode::Unknown,
       ""},
      {"two values", 400, R"({"error":{"code":"CONFLICT","message":"m"}}{})", ErrorCode::Unknown,
       ""},
      {"top level string", 400, R"("CONFLICT")", ErrorCode::Unknown, ""},
      {"top level null", 500, "null", ErrorCode::Unavailable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null header stands for a response without Retry-After, hence the check for an empty
    // delay below.
    ServerError e = server_error_from_parts(c.status, nullptr, c.body);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    const std::string message =
        c.message.empty() ? fmt::format("HTTP {} without a JSON error body", c.status) : c.message;
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.details, c.details);
    EXPECT_FALSE(e.retry_after.has_value());
  }
}

// A member the body's records read may come once; any other member, anywhere (inside
// `details` too), may repeat without costing the error its code.
TEST(ServerErrorFromParts, RefusesRepeatsOnlyOfTheMembersItReads) {
  // The status is 409, whose fallback code is Unknown, so Conflict can only come from a decoded
  // body. A repeat is refused even if both values are equal, as the "code" case shows.
  struct Case {
    const char* name;
    std::string body;
    bool decoded;
  } cases[] = {
      {"unlisted member in error",
       R"({"error":{"code":"CONFLICT","message":"d","hint":1,"hint":2}})", true},
      {"unlisted member at the top",
       R"({"trace":1,"error":{"code":"CONFLICT","message":"d"},"trace":[]})", true},
      {"inside details",
       R"({"error":{"code":"CONFLICT","message":"d","details":{"current_node":1,"current_node":{}}}})",
       true},
      {"inside an unlisted member",
       R"({"x":{"a":1,"a":2},"error":{"code":"CONFLICT","message":"d"}})", true},
      {"code", R"({"error":{"code":"CONFLICT","message":"d","code":"CONFLICT"}})", false},
      {"message", R"({"error":{"message":"d","code":"CONFLICT","message":"d"}})", false},
      {"details", R"({"error":{"code":"CONFLICT","message":"d","details":{},"details":{}}})",
       false},
      {"error",
       R"({"error":{"code":"CONFLICT","message":"d"},"error":{"code":"CONFLICT","message":"d"}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = "7";
    ServerError e = server_error_from_parts(409, &header, c.body);
    EXPECT_EQ(e.code, c.decoded ? ErrorCode::Conflict : ErrorCode::Unknown);
    EXPECT_EQ(e.message, c.decoded ? "d" : "HTTP 409 without a JSON error body");
    // Expected in the refused cases too: an unusable body doesn't discard the header's delay.
    EXPECT_EQ(e.retry_after, 7u);
  }
}

TEST(ServerErrorFromParts, KeepsTheDetailsAsSent) {
  // The odd spacing and the repeated "x" are deliberate: they would be lost if the text were
  // written out again from the parsed object.
  const std::string details = R"({ "missing" : ["a"], "x":1,"x":[2] })";
  ServerError e = server_error_from_parts(
      400, nullptr,
      R"({"error":{"code":"VALIDATION_ERROR","details":)" + details + R"(,"message":"m"}})");
  EXPECT_EQ(e.code, ErrorCode::ValidationError);
  // The raw text is kept byte for byte, with both "x" members, while the parsed form below holds
  // only the array [2].
  EXPECT_EQ(e.details_json, details);
  EXPECT_EQ(e.details, (nlohmann::json{{"missing", {"a"}}, {"x", {2}}}));  // the DOM keeps the last

  ServerError none =
      server_error_from_parts(404, nullptr, R"({"error":{"code":"NOT_FOUND","message":"m"}})");
  // Absent details give an empty object in the parsed form but an empty string in the raw one.
  EXPECT_EQ(none.details, nlohmann::json::object());
  EXPECT_EQ(none.details_json, "");
}

TEST(ServerErrorFromParts, UnknownCodePrintsAsUnknownWithTheServersMessage) {
  ServerError e =
      server_error_from_parts(400, nullptr, R"({"error":{"code":"NEW_CODE","message":"later"}})");
  // The server's own code, NEW_CODE, doesn't appear in the text; only its message tells what
  // happened.
  EXPECT_EQ(CoreError::server(e).text(), "server: UNKNOWN: later");
}

TEST(ServerErrorFromParts, KeepsTheRetryAfterOfTheHeader) {
  // The blanks are trimmed as in parse_retry_after, so this gives 30. The date form further down
  // gives no delay and is not turned into one.
  const std::string header = " 30 ";
  ServerError e = server_error_from_parts(
      429, &header, R"({"error":{"code":"RATE_LIMITED","message":"slow down"}})");
  EXPECT_EQ(e.retry_after, 30u);
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  EXPECT_FALSE(server_error_from_parts(503, &date, "").retry_after.has_value());
}

// A server's message goes to one console line and to stored last errors: control characters
// there could end the line early, rewrite it (CR) or send terminal escapes.
TEST(ServerErrorFromParts, ControlCharactersOfTheMessageAreReplaced) {
  // This is a raw string, so the escapes are decoded by the JSON parser and the replacement has to
  // work on the decoded text. Six characters are replaced, each by one U+FFFD, including U+0085,
  // which takes two bytes in UTF-8. The é is printable and stays. The expected literal is split
  // because letters such as "b" and "c" would otherwise extend the hex escape before them.
  const std::string body =
      R"({"error":{"code":"FORBIDDEN","message":"a\nb\rc\u001b[2Jd\te\u007ff\u0085g\u00e9h"}})";
  ServerError e = server_error_from_parts(403, nullptr, body);
  EXPECT_EQ(e.message,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD[2Jd\xEF\xBF\xBD"
            "e\xEF\xBF\xBD"
            "f\xEF\xBF\xBD"
            "g\xC3\xA9h");
  // The full error text is checked as well, since that is the form that reaches the console.
  const std::string text = CoreError::server(e).text();
  EXPECT_EQ(text.find_first_of("\n\r\t\x1b\x7f"), std::string::npos);
}

TEST(ReplaceControlCharacters, LeavesPrintableTextAlone) {
  // Some of these characters contain bytes such as 0x80 and 0x94, which would be control codes as
  // code points. The check must therefore go by whole code points; going by bytes would damage the
  // dash and the emoji. U+00A0 lies just above the control range and is kept.
  const std::string text = "plain \xE2\x80\x94 text \xF0\x9F\x98\x80 \xC2\xA0 \xC3\xBF";
  EXPECT_EQ(replace_control_characters(text), text);
  // The length is given because a null byte would otherwise end the string at once. It is replaced
  // like other control characters, and the text after it survives.
  EXPECT_EQ(replace_control_characters(std::string("\0x", 2)), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace zimbrel::core::remote
