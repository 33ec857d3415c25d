/*
 * Checks the JSON framework that the wire records are built on, using small records declared here.
 * Each record lists its fields once in json_fields, and the reader, the writer and the error
 * messages all work from that list, so its order decides the array form, the missing field
 * reported and the text written. The tests first read records from text or from a parsed value and
 * compare errors with their positions, then check the writer against fixed text and against
 * nlohmann's own output.
 */
#include "wire/json_codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace zimbrel::core::wire {
namespace {

// The two enumerations differ in how an unknown name is treated: Access refuses it, Flavour turns
// it into Other.
enum class Access : std::uint8_t { Read = 0, Write = 1 };
enum class Flavour : std::uint8_t { Plain = 0, Team = 1, Shared = 2, Other = 3 };

inline constexpr EnumTable<Access, 2> kAccessNames{
    "enum Access", {{{"read", Access::Read}, {"write", Access::Write}}}};
// Other has no name in the table, so it is reached only as the fallback for a name that is not
// listed.
inline constexpr EnumTable<Flavour, 3> kFlavourNames{
    "enum Flavour",
    {{{"plain", Flavour::Plain}, {"team", Flavour::Team}, {"shared", Flavour::Shared}}}};

}  // namespace

// The unnamed namespace is closed around the specializations because C++ allows them only in a
// namespace that encloses the template, here wire. They also have to come before the first use of
// the codec for that type.
template <>
struct Codec<Access> : StrictEnumCodec<kAccessNames> {};
template <>
struct Codec<Flavour> : CatchAllEnumCodec<kFlavourNames, Flavour::Other> {};

namespace {

// A codec that reads nothing: the framework must not take that for success.
struct Lazy {};

}  // namespace

template <>
struct Codec<Lazy> {
  // Reports success without touching the reader, which leaves the value unread.
  static bool read(ValueReader&, Lazy&) { return true; }
};

namespace {

struct Quota {
  std::optional<std::uint64_t> limit;
  std::uint64_t used = 0;

  static constexpr std::string_view kJsonName = "Quota";
  // Self is a template parameter so that one list can serve both a record being filled and a const
  // record being written. The order of the calls is the field order that the other tests rely on.
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("limit", self.limit);
    f("used", self.used);
  }
  friend bool operator==(const Quota&, const Quota&) = default;
};

// Has one field of each common kind: string, integer, optional, nested record, list and boolean. A
// field added here changes the array length of 6 and kSample as well.
struct Sample {
  std::string name;
  std::uint32_t small = 0;
  std::optional<std::string> note;
  Quota quota;
  std::vector<std::string> tags;
  bool flag = false;

  static constexpr std::string_view kJsonName = "Sample";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("name", self.name);
    f("small", self.small);
    f("note", self.note);
    f("quota", self.quota);
    f("tags", self.tags);
    f("flag", self.flag);
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Numbers {
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;

  static constexpr std::string_view kJsonName = "Numbers";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("u32", self.u32);
    f("u64", self.u64);
    f("i64", self.i64);
  }
};

struct Enums {
  Access access = Access::Read;
  Flavour flavour = Flavour::Plain;
  std::optional<Access> maybe;

  static constexpr std::string_view kJsonName = "Enums";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("access", self.access);
    f("flavour", self.flavour);
    f("maybe", self.maybe);
  }
};

struct WithDetails {
  std::string code;
  // A default-constructed nlohmann value is null, so the empty object is set explicitly. It is
  // also what remains when the member is absent.
  nlohmann::json details = nlohmann::json::object();

  static constexpr std::string_view kJsonName = "WithDetails";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("code", self.code);
    // Unlike an optional field, a defaulted one may be left out but may not be null, and
    // ObjectCodec accepts nothing but a map.
    f.defaulted("details", with<ObjectCodec>(self.details));
  }
};

// Written without spaces and in declaration order, because the write test compares it character by
// character with the output for sample().
constexpr const char* kSample =
    R"({"name":"n","small":7,"note":"x","quota":{"limit":9,"used":3},"tags":["a","b"],"flag":true})";

// The same content as kSample; the two have to be changed together.
Sample sample() { return Sample{"n", 7, "x", Quota{9, 3}, {"a", "b"}, true}; }

// The reader's message for a failing document, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto v = read_json<T>(text);
  if (v) return "";
  // The kind is checked here for every failing document. The empty text returned for a success
  // matches no expected message, so a document that is wrongly accepted shows up as a failure.
  EXPECT_EQ(v.error().kind(), CoreError::Kind::Protocol);
  return v.error().detail();
}

TEST(JsonRecord, ReadsMembersInAnyOrder) {
  auto a = read_json<Sample>(kSample);
  auto b = read_json<Sample>(
      R"({"flag":true,"tags":["a","b"],"quota":{"used":3,"limit":9},"note":"x","small":7,"name":"n"})");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, sample());
  EXPECT_EQ(*b, sample());
}

// Unknown members hold names the record does use: "owner" contains a "name", and "future" inside
// quota contains a "used" with a string value. Skipping must pass over the whole nested value, or
// these would be taken for the real fields.
TEST(JsonRecord, UnknownMembersAreSkippedWhateverTheirValue) {
  auto s = read_json<Sample>(
      R"({"owner":{"x":[[1,{"name":5}],{}],"y":null},"name":"n","extra":[1,"a",null,true,1.5],)"
      R"("small":7,"note":null,"z":-3,"quota":{"used":3,"limit":null,"future":{"used":"no"}},)"
      R"("tags":[],"flag":false,"e":"","n":null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->quota, (Quota{std::nullopt, 3}));
  EXPECT_FALSE(s->note.has_value());
  EXPECT_TRUE(s->tags.empty());
}

TEST(JsonRecord, OptionalMembersAbsentOrNullAreNone) {
  for (const char* text : {R"({"name":"n","small":1,"quota":{"used":0},"tags":[],"flag":false})",
                           R"({"name":"n","small":1,"note":null,"quota":{"used":0,"limit":null},)"
                           R"("tags":[],"flag":false})"}) {
    SCOPED_TRACE(text);
    auto s = read_json<Sample>(text);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->note.has_value());
    EXPECT_FALSE(s->quota.limit.has_value());
  }
}

TEST(JsonRecord, FirstMissingFieldInDeclarationOrderIsReported) {
  // The error comes once the object has ended, when it is certain that nothing more follows:
  // {"flag":true} is 13 characters long, hence column 13. An absent optional field is passed over,
  // so an empty quota reports used and not limit.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"flag":true})", "missing field `name` at line 1 column 13"},
      {R"({"tags":[],"flag":true,"small":1})", "missing field `name`"},
      {R"({"name":"n","flag":true,"tags":[]})", "missing field `small`"},
      {R"({"name":"n","small":1,"tags":[],"flag":true})", "missing field `quota`"},
      {R"({"name":"n","small":1,"quota":{},"tags":[],"flag":true})", "missing field `used`"},
      {R"({"name":"n","small":1,"quota":{"used":1},"flag":true})", "missing field `tags`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(read_error<Sample>(c.text).starts_with(c.error)) << read_error<Sample>(c.text);
  }
}

TEST(JsonRecord, RepeatedFieldFailsButRepeatedUnknownMemberIsSkipped) {
  // A repeat is found at its name, before its value is read: in the first case the second "name"
  // ends at column 18. A field counts as seen even if its first value was null. The second case
  // also has a wrong flag, but the repeated note comes earlier and is the fault reported.
  struct Case {
    std::string text;
    std::string error;  // the start of the error; empty: read
  } cases[] = {
      {R"({"name":"n","name":"m","small":1,"quota":{"used":0},"tags":[],"flag":false})",
       "duplicate field `name` at line 1 column 18"},
      {R"({"note":null,"name":"n","note":"x","small":1,"quota":{"used":0},"tags":[],"flag":1})",
       "duplicate field `note`"},
      {R"({"name":"n","small":1,"quota":{"used":0,"used":0},"tags":[],"flag":false})",
       "duplicate field `used`"},  // inside a record it reads
      {"{\n\"name\":\"n\",\n\"small\":1,\"small\":1}",
       "duplicate field `small` at line 3 column 17"},
      {R"({"x":1,"name":"n","small":1,"quota":{"used":0},"tags":[],"flag":false,"x":[1]})", ""},
      {R"({"name":"n","small":1,"quota":{"used":0,"u":1,"u":2},"tags":[],"flag":false})", ""},
      {R"({"name":"n","small":1,"quota":{"used":0},"tags":[],"flag":false,"x":{"a":1,"a":2}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      auto s = read_json<Sample>(c.text);
      EXPECT_TRUE(s) << s.error().text();
    } else {
      EXPECT_TRUE(read_error<Sample>(c.text).starts_with(c.error)) << read_error<Sample>(c.text);
    }
  }
}

TEST(JsonRecord, ArrayFormHoldsEveryFieldInDeclarationOrder) {
  auto s = read_json<Sample>(R"(["n",7,"x",[9,3],["a","b"],true])");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, sample());
  // Each level chooses its form for itself, so an array may hold a nested record written as an
  // object. Null fills the place of an optional field.
  auto nested = read_json<Sample>(R"(["n",7,null,{"used":3,"limit":9},[],false])");
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(nested->quota, (Quota{9, 3}));
  EXPECT_FALSE(nested->note.has_value());

  // A wrong length is reported at the opening bracket, column 1, and not at the end of the list.
  EXPECT_EQ(read_error<Sample>(R"(["n",7,"x",[9,3],["a","b"]])"),
            "invalid length 5, expected struct Sample with 6 elements at line 1 column 1");
  EXPECT_TRUE(read_error<Sample>(R"(["n",7,"x",[9,3],["a","b"],true,1])")
                  .starts_with("invalid length 7, expected struct Sample with 6 elements"));
  // The optional limit does not make a one-element quota acceptable, and the message names the
  // nested record instead of Sample.
  EXPECT_TRUE(read_error<Sample>(R"(["n",7,"x",[9],[],true])")
                  .starts_with("invalid length 1, expected struct Quota with 2 elements"));
}

TEST(JsonRecord, WrongTypesNameWhatWasExpected) {
  // Reading stops at the first wrong value, so {"name":null} reports its type and not the fields
  // that are missing. The position is the end of that value, column 12 there. Integers and
  // booleans are quoted in the message, while for a string only its type is given.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("n")", "invalid type: string, expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","small":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"name":"n","small":"5"})", "invalid type: string, expected u32"},
      {R"({"name":"n","small":1,"quota":null})", "invalid type: null, expected struct Quota"},
      {R"({"name":"n","small":1,"quota":"q"})", "invalid type: string, expected struct Quota"},
      {R"({"name":"n","small":1,"quota":{"used":1},"tags":null})",
       "invalid type: null, expected a sequence"},
      {R"({"name":"n","small":1,"quota":{"used":1},"tags":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"name":"n","small":1,"quota":{"used":1},"tags":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","small":1,"quota":{"used":1},"tags":[],"flag":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"name":"n","small":1,"quota":{"used":1},"tags":[],"flag":"true"})",
       "invalid type: string, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(read_error<Sample>(c.text).starts_with(c.error)) << read_error<Sample>(c.text);
  }
}

TEST(JsonRecord, ErrorsNeverQuoteStringValues) {
  // Strings may hold secrets, so neither a type error nor an unknown enumeration name may repeat
  // the text received.
  const std::string error = read_error<Sample>(R"({"name":"n","small":"s3cr3t"})");
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  const std::string variant = read_error<Enums>(R"({"access":"s3cr3t","flavour":"team"})");
  EXPECT_FALSE(variant.empty());
  EXPECT_EQ(variant.find("s3cr3t"), std::string::npos) << variant;
}

TEST(JsonIntegers, RangeAndFormAreChecked) {
  // The spelling decides as well as the value: 1.0 and 1E0 are whole numbers but are refused as
  // floating point, and are quoted as they were written. Numbers beyond 64 bits, which nlohmann
  // parses as floating point, must still be reported as integers with all their digits. A negative
  // zero is zero and fits u32.
  struct Case {
    const char* field;
    const char* value;
    const char* error;  // "" = accepted
  } cases[] = {
      {"u32", "0", ""},
      {"u32", "4294967295", ""},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32"},
      {"u32", "1.0", "invalid type: floating point `1.0`, expected u32"},
      {"u32", "1e3", "invalid type: floating point `1e3`, expected u32"},
      {"u32", "1E0", "invalid type: floating point `1E0`, expected u32"},
      {"u32", "-0", ""},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"u64", "-9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected u64"},
      {"u64", "0.5", "invalid type: floating point `0.5`, expected u64"},
      {"u64", "null", "invalid type: null, expected u64"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775807", ""},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "-9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {"i64", "-1.5", "invalid type: floating point `-1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    // The value under test replaces its field's member.
    std::string doc = R"({"u32":1,"u64":1,"i64":1})";
    // Replaces the whole member: the length of the name plus 4 for two quotes, the colon and the
    // digit 1, so 7 characters for "u32":1.
    doc.replace(doc.find(std::string("\"") + c.field + "\":1"), std::strlen(c.field) + 4,
                std::string("\"") + c.field + "\":" + c.value);
    SCOPED_TRACE(doc);
    auto n = read_json<Numbers>(doc);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(n) << n.error().text();
    } else {
      ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().detail().starts_with(c.error)) << n.error().detail();
    }
  }
  // Here the values themselves are compared, since the table above only shows that a limit is
  // accepted, not that it arrives unchanged.
  auto top = read_json<Numbers>(R"({"u32":4294967295,"u64":18446744073709551615,"i64":-5})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->u32, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(top->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(top->i64, -5);
}

TEST(JsonEnums, StrictAndCatchAll) {
  // The catch-all covers unknown names only: "archive" and "Team" both become Other, but the
  // number 7 is still an error. An object stands for a name only if it has exactly one member and
  // that member is null. Failing cases leave out the two expected values, which are not looked at
  // then.
  struct Case {
    const char* text;
    const char* error;  // "" = accepted
    Access access;
    Flavour flavour;
  } cases[] = {
      {R"({"access":"read","flavour":"team"})", "", Access::Read, Flavour::Team},
      {R"({"access":{"write":null},"flavour":{"shared":null}})", "", Access::Write,
       Flavour::Shared},
      {R"({"access":"write","flavour":"archive"})", "", Access::Write, Flavour::Other},
      {R"({"access":"write","flavour":"Team"})", "", Access::Write, Flavour::Other},
      {R"({"access":"write","flavour":{"zzz":null}})", "", Access::Write, Flavour::Other},
      {R"({"access":"Read","flavour":"team"})", "unknown variant, expected `read` or `write`"},
      {R"({"access":"admin","flavour":"team"})", "unknown variant, expected `read` or `write`"},
      {R"({"access":"","flavour":"team"})", "unknown variant, expected `read` or `write`"},
      {R"({"access":1,"flavour":"team"})", "invalid type: integer `1`, expected enum Access"},
      {R"({"access":null,"flavour":"team"})", "invalid type: null, expected enum Access"},
      {R"({"access":{"read":1},"flavour":"team"})", "invalid type: integer `1`, expected unit"},
      {R"({"access":{"read":null,"write":null},"flavour":"team"})",
       "invalid type: map, expected enum Access"},
      {R"({"access":{},"flavour":"team"})", "invalid type: map, expected enum Access"},
      {R"({"access":"read","flavour":7})", "invalid type: integer `7`, expected enum Flavour"},
      {R"({"access":"read","flavour":"team","maybe":"nope"})",
       "unknown variant, expected `read` or `write`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = read_json<Enums>(c.text);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(e) << e.error().text();
      EXPECT_EQ(e->access, c.access);
      EXPECT_EQ(e->flavour, c.flavour);
    } else {
      ASSERT_FALSE(e);
      EXPECT_TRUE(e.error().detail().starts_with(c.error)) << e.error().detail();
    }
  }
  // Three names are listed after "one of", whereas the two names of Access are joined with "or" in
  // the messages above.
  EXPECT_EQ(variant_list(std::vector<std::string_view>{"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(write_json(Enums{Access::Write, Flavour::Shared, std::nullopt}),
            R"({"access":"write","flavour":"shared","maybe":null})");
}

TEST(JsonRecord, DefaultedMemberMayBeAbsentButNotNull) {
  auto absent = read_json<WithDetails>(R"({"code":"X"})");
  ASSERT_TRUE(absent);
  // The absent member keeps the record's initial value, an empty object and not null.
  EXPECT_EQ(absent->details, nlohmann::json::object());
  auto given = read_json<WithDetails>(R"({"code":"X","details":{"missing":["a"],"n":{"k":1.5}}})");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->details, nlohmann::json::parse(R"({"missing":["a"],"n":{"k":1.5}})"));
  EXPECT_TRUE(read_error<WithDetails>(R"({"code":"X","details":null})")
                  .starts_with("invalid type: null, expected a map"));
  EXPECT_TRUE(read_error<WithDetails>(R"({"code":"X","details":[]})")
                  .starts_with("invalid type: sequence, expected a map"));
}

TEST(JsonRecord, ReadsFromAParsedValueWithoutPosition) {
  // The document is parsed beforehand, so the reader walks a finished value and has no text to
  // count lines and columns in.
  const auto value = nlohmann::json::parse(kSample);
  auto s = read_json_value<Sample>(value);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, sample());
  auto missing = read_json_value<Sample>(nlohmann::json::parse(R"({"name":"n"})"));
  ASSERT_FALSE(missing);
  // The whole text is compared, which also shows that no position is appended.
  EXPECT_EQ(missing.error().text(), "protocol: missing field `small`");
  // Integers built in code (signed in nlohmann's DOM) read as unsigned fields.
  nlohmann::json built = {{"u32", 5}, {"u64", 6}, {"i64", -7}};
  auto n = read_json_value<Numbers>(built);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->u32, 5u);
  EXPECT_EQ(n->i64, -7);
}

TEST(JsonRecord, ListsFailAsAWhole) {
  // The second element uses the array form, with null in the place of limit, so both forms can be
  // mixed within one list.
  auto ok = read_json<std::vector<Quota>>(R"([{"used":1},[null,2],{"used":3,"limit":4}])");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (std::vector<Quota>{{std::nullopt, 1}, {std::nullopt, 2}, {4, 3}}));
  EXPECT_EQ(read_json<std::vector<Quota>>("[]")->size(), 0u);
  // One bad element fails the whole list; the good one before it is not returned.
  EXPECT_TRUE(read_error<std::vector<Quota>>(R"([{"used":1},{"used":-1}])")
                  .starts_with("invalid value: integer `-1`, expected u64"));
  EXPECT_TRUE(read_error<std::vector<Quota>>(R"({"used":1})")
                  .starts_with("invalid type: map, expected a sequence"));
}

TEST(JsonRecord, CodecThatConsumesNothingFails) {
  // Two checks are needed. At the top level the reader notices that the value was not read to its
  // end. A list moves on only by what its elements consume, so it checks each element reader for
  // progress itself.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "value not read to its end"},
      {"[1]", "value not read to its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(read_error<Lazy>(c.text).starts_with(c.error)) << read_error<Lazy>(c.text);
  }
  EXPECT_TRUE(
      read_error<std::vector<Lazy>>("[1,2]").starts_with("element reader consumed nothing"));
}

TEST(JsonRecord, ProtocolErrorTextCarriesThePosition) {
  // The line breaks matter: lines are counted from 1, and column 19 is the last digit of the
  // number, 9 characters of name, colon and space plus 10 digits.
  auto s = read_json<Sample>("{\n\"name\": \"n\",\n\"small\": 4294967296\n}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "protocol: invalid value: integer `4294967296`, expected u32 at line 3 column 19");
}

TEST(JsonWrite, RecordsWriteEveryFieldInDeclarationOrder) {
  EXPECT_EQ(write_json(sample()), kSample);
  Sample none = sample();
  none.note.reset();
  none.quota.limit.reset();
  none.tags.clear();
  const std::string text = write_json(none);
  // Empty optionals are written as null instead of being left out, so the text always holds every
  // field.
  EXPECT_EQ(text, R"({"name":"n","small":7,"note":null,"quota":{"limit":null,"used":3},"tags":[],)"
                  R"("flag":true})");
  auto back = read_json<Sample>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, none);
}

TEST(JsonWrite, WriterPlacesCommasAtEveryDepth) {
  // The caller never writes a comma, so each call has to know whether something stands before it
  // at its own level. The chain covers the difficult spots: a value straight after a closed array
  // or object, the first value in a container, and a value after its key. Text passed to raw
  // counts as one value.
  JsonWriter w;
  w.begin_object().key("a").begin_array().begin_array().end_array().begin_object().end_object();
  w.u64(1).i64(-2).null().boolean(false).end_array();
  w.key("b").string("x").key("c").begin_object().key("d").raw("[1,2]").end_object().end_object();
  EXPECT_EQ(w.text(), R"({"a":[[],{},1,-2,null,false],"b":"x","c":{"d":[1,2]}})");
}

// The escapes must be exactly those of nlohmann's dump: stored copies are compared as text.
TEST(JsonWrite, StringEscapesMatchNlohmannDump) {
  std::vector<std::string> texts;
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "a");
  // Characters outside ASCII have to stay as they are; this includes the line separator (E2 80 A8)
  // and a four-byte character.
  texts.insert(texts.end(),
               {"caf\xC3\xA9", "\xE2\x80\xA8", "a/b", "\xF0\x9F\x98\x80", "\"\\", "\x7F", ""});
  for (const auto& s : texts) {
    SCOPED_TRACE(testing::PrintToString(s));
    std::string mine;
    append_json_string(mine, s);
    EXPECT_EQ(mine, nlohmann::json(s).dump());
  }
}

TEST(JsonWrite, Utf8CheckAgreesWithTheReader) {
  // The cases lie on both sides of the limits of UTF-8: ED 9F BF is the last character before the
  // surrogates and ED A0 80 is a surrogate, F4 8F BF BF is the highest code point and F4 90 80 80
  // lies beyond it. C0 AF and E0 80 AF are longer than their character needs. The rest are stray
  // or cut-off sequences.
  const std::string cases[] = {
      "plain",
      "caf\xC3\xA9",
      "\xF0\x9F\x98\x80",
      "\xED\x9F\xBF",
      "\xEF\xBF\xBF",
      "\xF4\x8F\xBF\xBF",
      "\xC3",
      "\xC0\xAF",
      "\xE0\x80\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\x80",
      "\xFF",
      "a\xC3(",
      "\xF0\x9F\x98",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    // Quotes turn each case into a JSON string. None of them contains a quote, a backslash or a
    // control character, so nlohmann can refuse one only for its encoding.
    EXPECT_EQ(is_valid_utf8(s), nlohmann::json::accept("\"" + s + "\""));
  }
}

}  // namespace
}  // namespace zimbrel::core::wire
