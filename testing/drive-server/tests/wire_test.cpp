// The server's own text forms and frame codec.
#include <gtest/gtest.h>

#include "fault_match.hpp"
#include "net/ws_frames.hpp"
#include "wire/strict_json.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Each case is checked in both directions, so formatting and parsing must agree to the
// microsecond. The value -1 needs rounding toward the past: it is the last microsecond of 1969,
// not a negative fraction of 1970. The outer cases are the first instant of year 0000 and the last
// of year 9999.
TEST(TextFormsTest, TimestampsRoundTripInTheClientsForm) {
  struct Case {
    std::int64_t micros;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951782400'000001, "2000-02-29T00:00:00.000001Z"},
      {-62167219200000000, "0000-01-01T00:00:00.000000Z"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_timestamp(c.micros), c.text);
    EXPECT_EQ(parse_timestamp(c.text), c.micros);
  }
  // The parser takes one spelling only: a T, six fraction digits and a closing Z. Dates must exist
  // in the calendar, so 29 February passes for 2000 but not for 2023, and hour 24 is refused.
  for (const char* bad : {"2024-02-30T00:00:00.000000Z", "2024-01-01T00:00:00Z",
                          "2024-01-01 00:00:00.000000Z", "2024-01-01T00:00:00.000000+00:00",
                          "2023-02-29T00:00:00.000000Z", "2024-01-01T24:00:00.000000Z"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
}

TEST(TextFormsTest, QueriesArePercentDecodedStrictly) {
  const auto q = parse_query("q=a%20b%2Bc%C3%A9&limit=50&page_token=");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->at("q"), "a b+c\xC3\xA9");
  EXPECT_EQ(q->at("limit"), "50");
  EXPECT_EQ(q->at("page_token"), "");
  // A plus sign is refused rather than read as a space. So are raw spaces, cut or non-hex escapes,
  // a repeated name, an empty name, a name without an equals sign and an unescaped colon.
  for (const char* bad : {"q=a+b", "q=a b", "q=%2", "q=%zz", "q=1&q=2", "=x", "q", "q=a:b"}) {
    EXPECT_FALSE(parse_query(bad)) << bad;
  }
}

TEST(TextFormsTest, KnownBlake3Answers) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_TRUE(is_hash_text(blake3_hex("abc")));
  // This is the digest above with its first two letters in upper case; only lower-case hex counts
  // as hash text.
  EXPECT_FALSE(is_hash_text("AF1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
  EXPECT_TRUE(is_uuid_text(IdSource().uuid()));
}

// Names must be unique within one object, not across the document: "b" may stand in three separate
// objects, but not twice in one, however deep. Text after the closing brace is refused too.
TEST(StrictJsonTest, DuplicatesAnywhereAreRefused) {
  EXPECT_TRUE(parse_strict_json(R"({"a":{"b":1},"c":[{"b":2},{"b":3}]})").value);
  EXPECT_FALSE(parse_strict_json(R"({"a":1,"a":1})").value);
  EXPECT_FALSE(parse_strict_json(R"({"a":[{"b":1,"b":2}]})").value);
  EXPECT_FALSE(parse_strict_json(R"({"a":1} x)").value);
}

// Here "n" must be an unsigned integer, so -1 and 1.0 both fail, and "s" must be a string. The
// optional "o" may be absent or null.
TEST(StrictJsonTest, MemberReaderRefusesWrongTypesAndUnknownMembers) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"n":1,"s":"x"})", true},
      {R"({"n":1,"s":"x","o":null})", true},
      {R"({"n":-1,"s":"x"})", false},
      {R"({"n":1.0,"s":"x"})", false},
      {R"({"n":1,"s":null})", false},
      {R"({"s":"x"})", false},
      {R"({"n":1,"s":"x","extra":0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto parsed = parse_strict_json(c.json);
    ASSERT_TRUE(parsed.value);
    MemberReader r(*parsed.value);
    r.u64("n");
    r.string("s");
    r.opt_string("o");
    // The reads above return without being checked; finish() reports a failed one, and also
    // members that no read asked for, such as "extra".
    EXPECT_EQ(!r.finish().has_value(), c.ok);
  }
}

TEST(FaultMatchTest, PatternsAreRelativeToTheApiAndStarStopsAtSlash) {
  RecordedRequest r{.method = "POST", .target = "/api/v1/nodes/abc/commit?x=1"};
  struct Case {
    const char* method;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"", "", true},
      {"POST", "/nodes/*/commit", true},
      {"GET", "/nodes/*/commit", false},
      {"", "/nodes/*", false},
      {"", "/api/v1/nodes/*/commit", true},
      {"", "/nodes/*/commit?x=1", true},
      {"", "/nodes/*/commit?x=2", false},
      {"", "/*/*/*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(request_matches(c.method, c.pattern, r), c.matches);
  }
}

TEST(WsFramesTest, EncodeDecodeRoundTripAtEveryLengthForm) {
  // These sizes sit on the edges of the length encodings: up to 125 fits the second header byte,
  // 126 to 65535 takes two more bytes, and 65536 needs eight.
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(size);
    for (bool masked : {false, true}) {
      const WsFrame f{.fin = false,
                      .rsv = 2,
                      .opcode = kOpBinary,
                      .masked = masked,
                      .payload = std::string(size, 'q')};
      const std::string bytes = encode_frame(f);
      const DecodeResult r = decode_frame(bytes, 1 << 20);
      ASSERT_TRUE(r.frame);
      EXPECT_EQ(r.consumed, bytes.size());
      EXPECT_EQ(r.frame->payload, f.payload);
      EXPECT_EQ(r.frame->masked, masked);
      EXPECT_EQ(r.frame->rsv, 2);
      EXPECT_FALSE(r.frame->fin);
      // One byte short must give no frame. With an empty payload the cut falls in the header or
      // the masking key instead of the data.
      EXPECT_FALSE(decode_frame(bytes.substr(0, bytes.size() - 1), 1 << 20).frame);
    }
  }
  EXPECT_TRUE(decode_frame(encode_frame({.payload = std::string(11, 'x')}), 10).too_large);
  // 4403 is 0x1133, sent high byte first after a two-byte header. The explicit lengths matter:
  // without one, the string below would end at its zero byte.
  EXPECT_EQ(close_frame(4403), std::string("\x88\x02\x11\x33", 4));
  EXPECT_EQ(close_frame(std::nullopt), std::string("\x88\x00", 2));
}

TEST(WsFramesTest, AcceptAndKeys) {
  EXPECT_EQ(ws_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(valid_ws_key("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(valid_ws_key("dGhlIHNhbXBsZSBub25jZQ="));
  // The length is still 24 here, so the check must look at the characters as well as the count.
  EXPECT_FALSE(valid_ws_key("dGhlIHNhbXBsZSBub25j!Q=="));
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
