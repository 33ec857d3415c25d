/*
 * Checks how single values such as UUIDs, timestamps, hashes, node kinds and manifest entries are
 * read from JSON and written back. A local record holds one field of each form, and a helper
 * builds its document with one member swapped or dropped, so that an error can come only from that
 * member. Failures are compared by the start of their text, since the position follows it.
 * Accepted values are checked for their content or for the normal form they are written in.
 */
#include "wire/wire_forms.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core::wire {
namespace {

using wire::read_json;
using wire::write_json;

// A record with one field of each shared value form, required and optional.
struct Forms {
  // The plain fields must appear in the document; the std::optional ones may be null or absent.
  Uuid id;
  std::optional<Uuid> parent_id;
  Micros at = 0;
  std::optional<Micros> deleted_at;
  ContentHash hash{};
  std::optional<ContentHash> maybe_hash;
  NodeKind kind = NodeKind::Folder;
  std::optional<std::vector<ChunkManifestEntry>> manifest;

  static constexpr std::string_view kJsonName = "Forms";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    // One member list serves both directions: read_json and write_json each pass their own f, and
    // Self lets the record be const or not. The names given here are the ones used in the
    // documents and in the "missing field" errors.
    f("id", self.id);
    f("parent_id", self.parent_id);
    // The field holds a number of microseconds, but its JSON form is RFC 3339 text. The wrapper
    // selects that form, which is why a bare integer is refused for this member.
    f("at", wire::as_timestamp(self.at));
    f("deleted_at", wire::as_timestamp(self.deleted_at));
    f("hash", self.hash);
    f("maybe_hash", self.maybe_hash);
    f("kind", self.kind);
    f("manifest", self.manifest);
  }
};

const std::string kHash(64, 'a');
const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A Forms document with one member's value replaced (or the member dropped when value is "").
std::string forms_with(const std::string& member, const std::string& value) {
  // Only the required members have defaults. Values are raw JSON, so a string brings its own
  // quotes and null or [] can be passed as they are.
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", "\"" + kId + "\""},
      {"at", "\"2024-01-31T09:05:00.000250Z\""},
      {"hash", "\"" + kHash + "\""},
      {"kind", "\"file\""},
  };
  bool replaced = false;
  for (auto& [k, v] : members) {
    if (k == member) {
      v = value;
      replaced = true;
    }
  }
  // An optional member is not in the list and is added at the end. With an empty value it is then
  // skipped below, which yields the plain default document.
  if (!replaced) members.emplace_back(member, value);
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (v.empty()) continue;
    // The opening brace makes the size 1, so the comma depends on what has been written, not on
    // the index. Dropping id therefore leaves no leading comma.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

// Returns an empty string when the read succeeds, the same value the case tables use for
// "accepted".
std::string error_of(const std::string& text) {
  auto f = read_json<Forms>(text);
  if (f) return "";
  return f.error().detail();
}

TEST(ContentHashText, LengthAndCharacters) {
  struct Case {
    std::string text;
    std::string error;  // "" = accepted
  } cases[] = {
      {std::string(64, '0'), ""},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {std::string(63, 'a'), "hash must be 64 hex characters, got 63"},
      {std::string(65, 'a'), "hash must be 64 hex characters, got 65"},
      {"", "hash must be 64 hex characters, got 0"},
      {std::string(10, 'a') + "A" + std::string(53, 'a'),
       "hash contains a non-lowercase-hex character at position 10"},
      {std::string(63, 'a') + "g", "hash contains a non-lowercase-hex character at position 63"},
      {" " + std::string(63, 'a'), "hash contains a non-lowercase-hex character at position 0"},
      // Length counts bytes: 62 letters and one two-byte character.
      {std::string(62, 'a') + "\xC3\xA9",
       "hash contains a non-lowercase-hex character at position 62"},
  };
  // The length is tested before the characters, and positions count from 0. A blank plus 63
  // letters has the right length, so it fails on the character at position 0; the two-byte
  // character fills bytes 62 and 63 and fails at the first of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = parse_content_hash(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(h) << h.error();
      EXPECT_EQ(content_hash_hex(*h), c.text);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error(), c.error);
      // The JSON reader carries the same text.
      EXPECT_TRUE(error_of(forms_with("hash", "\"" + c.text + "\"")).starts_with(c.error));
    }
  }
  // The first byte gives the first two digits, high half first, and byte 31 the last two. A byte
  // below 16 keeps its leading zero, as in "01".
  ContentHash bytes{};
  bytes[0] = 0xAB;
  bytes[31] = 0x01;
  EXPECT_EQ(content_hash_hex(bytes), "ab" + std::string(60, '0') + "01");
}

TEST(WireForms, FailureTexts) {
  struct Case {
    std::string member;
    std::string value;
    std::string error;
  } cases[] = {
      {"id", "\"not-a-uuid\"",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 10"},
      {"id", "\"67e55044-10b1-426f-9247-bb680e5fe0cz\"",
       "UUID parsing failed: invalid character at position 35"},
      {"id", "5", "invalid type: integer `5`, expected a formatted UUID string"},
      {"id", "null", "invalid type: null, expected a formatted UUID string"},
      {"id", "", "missing field `id`"},
      {"parent_id", "[]", "invalid type: sequence, expected a formatted UUID string"},
      {"at", "\"2024-02-30T00:00:00Z\"", "timestamp field out of range"},
      {"at", "\"2024-02-29\"", "timestamp is not valid RFC 3339"},
      {"at", "\"10000-01-01T00:00:00Z\"", "timestamp is not valid RFC 3339"},
      {"at", "\"9999-12-31T23:59:59-00:01\"", "timestamp field out of range"},
      {"at", "1706691900", "invalid type: integer `1706691900`, expected an RFC 3339 timestamp"},
      {"at", "null", "invalid type: null, expected an RFC 3339 timestamp"},
      {"deleted_at", "true", "invalid type: boolean `true`, expected an RFC 3339 timestamp"},
      {"hash", "null", "invalid type: null, expected 64 lowercase hex characters"},
      {"maybe_hash", "{}", "invalid type: map, expected 64 lowercase hex characters"},
      {"kind", "\"Folder\"", "unknown variant, expected `folder` or `file`"},
      {"kind", "\"dir\"", "unknown variant, expected `folder` or `file`"},
      {"kind", "0", "invalid type: integer `0`, expected enum NodeKind"},
      {"manifest", "{}", "invalid type: map, expected a sequence"},
      {"manifest", "[5]", "invalid type: integer `5`, expected struct ChunkManifestEntry"},
      {"manifest", "[\"x\"]", "invalid type: string, expected struct ChunkManifestEntry"},
  };
  // The timestamp cases separate form from range. February 30 is well formed but no such day
  // exists, while a date without a time is not in the form at all. 9999-12-31T23:59:59-00:01 is
  // valid as written, but in UTC it falls at 10000-01-01T00:00:59, past the last four-digit year.
  for (const auto& c : cases) {
    const std::string text = forms_with(c.member, c.value);
    SCOPED_TRACE(text);
    const std::string error = error_of(text);
    // Requiring the position right after the expected text means that text is the complete
    // message, with nothing appended to it, such as the refused value.
    EXPECT_TRUE(error.starts_with(c.error + " at line 1 column ")) << error;
  }
}

TEST(WireForms, OptionalValuesReadNullOrAbsentAsNone) {
  // The empty value given for manifest leaves the member out, so this list covers both the absent
  // and the null case.
  for (const std::string& text :
       {forms_with("manifest", ""), forms_with("parent_id", "null") + "",
        forms_with("deleted_at", "null"), forms_with("maybe_hash", "null"),
        forms_with("manifest", "null")}) {
    SCOPED_TRACE(text);
    auto f = read_json<Forms>(text);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_FALSE(f->parent_id || f->deleted_at || f->maybe_hash || f->manifest);
  }
  // An empty list is a value, not none, so the optional must be set here.
  auto empty = read_json<Forms>(forms_with("manifest", "[]"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->manifest.has_value());
  EXPECT_TRUE(empty->manifest->empty());
}

TEST(WireForms, UuidInAnyFormIsWrittenBackHyphenatedLowerCase) {
  // The forms have 36, 32, 38 and 45 characters, the four lengths named in the UUID length error.
  // Only the plain hyphenated lower-case form is ever expected back.
  for (const std::string form :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(form);
    auto f = read_json<Forms>(forms_with("id", "\"" + form + "\""));
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(write_json(f->id), "\"" + kId + "\"");
  }
}

TEST(WireForms, TimestampsReadAnyOffsetAndWriteUtcWithSixDigits) {
  // A blank may stand in for the T. Noon at +02:00 is 10:00:00Z, or 1709200800 seconds, and the
  // seventh fraction digit is cut off: .1234567 gives 123456 microseconds, where rounding would
  // give 123457.
  auto f = read_json<Forms>(forms_with("at", "\"2024-02-29 12:00:00.1234567+02:00\""));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->at, 1'709'200'800'123'456);
  // A time with no fraction is still written with six zeros, so written timestamps keep the same
  // width.
  Forms zero = *f;
  zero.at = 0;
  const std::string text = write_json(zero);
  EXPECT_NE(text.find(R"("at":"1970-01-01T00:00:00.000000Z")"), std::string::npos) << text;
}

TEST(ChunkManifestEntryJson, ReadRules) {
  const std::string h = "\"" + kHash + "\"";
  struct Case {
    std::string text;
    std::string error;  // "" = accepted
  } cases[] = {
      {"{\"hash\":" + h + ",\"size\":4294967295,\"offset\":18446744073709551615}", ""},
      {"{\"offset\":7,\"size\":5,\"hash\":" + h + "}", ""},
      {"{\"hash\":" + h + ",\"size\":5,\"offset\":7,\"extra\":{\"a\":[1]}}", ""},
      {"[" + h + ",5,7]", ""},
      {"{\"hash\":" + h + ",\"size\":4294967296,\"offset\":7}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"hash\":" + h + ",\"size\":5,\"offset\":-7}",
       "invalid value: integer `-7`, expected u64"},
      {"{\"hash\":" + h + ",\"size\":1.0,\"offset\":7}",
       "invalid type: floating point `1.0`, expected u32"},
      {"{\"hash\":" + h + ",\"size\":5}", "missing field `offset`"},
      {"{\"size\":5,\"offset\":7}", "missing field `hash`"},
      {"{\"hash\":" + h + ",\"size\":5,\"size\":5,\"offset\":7}", "duplicate field `size`"},
      {"[" + h + ",5]", "invalid length 2, expected struct ChunkManifestEntry with 3 elements"},
      {"[5," + h + ",7]", "invalid type: integer `5`, expected 64 lowercase hex characters"},
  };
  // Object members may come in any order and unknown ones are skipped, but the array form goes by
  // position, so it needs exactly three elements with the hash first. Size is limited to 32 bits
  // and offset to 64; 1.0 is refused for its type although its value is whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = read_json<ChunkManifestEntry>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(e) << e.error().text();
    } else {
      ASSERT_FALSE(e);
      EXPECT_TRUE(e.error().detail().starts_with(c.error)) << e.error().detail();
    }
  }
}

TEST(ChunkManifestEntryJson, WrittenAsHashSizeOffset) {
  ChunkManifestEntry e;
  // Only the first byte is set; the 62 zeros expected after "ff" rely on a new entry having a
  // zeroed hash, as the second, default entry also shows.
  e.hash[0] = 0xFF;
  e.size = 4294967295u;
  e.offset = 18446744073709551615u;
  const std::string text = write_json(std::vector<ChunkManifestEntry>{e, ChunkManifestEntry{}});
  EXPECT_EQ(text, R"([{"hash":"ff)" + std::string(62, '0') +
                      R"(","size":4294967295,"offset":18446744073709551615},{"hash":")" +
                      std::string(64, '0') + R"(","size":0,"offset":0}])");
  // Reading the text back shows that the largest size and offset survive the round trip without
  // loss.
  auto back = read_json<std::vector<ChunkManifestEntry>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), e);
}

TEST(NodeKindJson, ExactLowerCaseNames) {
  EXPECT_EQ(write_json(NodeKind::Folder), "\"folder\"");
  EXPECT_EQ(write_json(NodeKind::File), "\"file\"");
  EXPECT_EQ(read_json<NodeKind>("\"file\""), NodeKind::File);
  // White space around a bare string is allowed, as it is around an object.
  EXPECT_EQ(read_json<NodeKind>(" \"folder\" "), NodeKind::Folder);
  EXPECT_FALSE(read_json<NodeKind>("\"FILE\""));
}

}  // namespace
}  // namespace zimbrel::core::wire
