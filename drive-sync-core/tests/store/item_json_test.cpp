/*
 * Pins down the JSON text of an item and the way an eviction lease row carries it. write_item_json
 * has to give one exact text, while read_item_json accepts reordered, unknown and absent optional
 * members but refuses wrong values with a Protocol error. The tests start from full_item, which
 * sets the optional members, from items left mostly at their defaults, or from kMinimal, which
 * replaced() alters in one place. The lease tests put snapshots into eviction_leases and map the
 * row back, where an unreadable snapshot becomes a Database error naming its column.
 */
#include "store/item_json.hpp"

#include <gtest/gtest.h>

#include "item_fixture.hpp"
#include "store/eviction_lease.hpp"

namespace zimbrel::core::store {
namespace {

// With all bytes alike, the expected text is one hex pair repeated, and a different fill for each
// id shows up any two that are swapped.
Uuid uuid_of(std::uint8_t fill) {
  Uuid u;
  u.bytes.fill(fill);
  return u;
}

// The values sit at the edges of the format: the name needs escapes for a quote, a backslash and a
// line break, the size is the largest 64-bit number, which a signed or floating-point path would
// spoil, and pin differs from effective_pin so that neither can stand in for the other.
Item full_item() {
  wire::ContentHash h{};
  // Bytes run 0, 8, 16 up to 31 * 8 = 248, so each differs and the hex text 00 08 10 ... f8 proves
  // their order as well as their values.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 8);
  return Item{.id = -3,
              .node_id = uuid_of(0xab),
              .space_id = uuid_of(0x01),
              .parent_id = -4,
              .name = "Ünïcode \"q\"\\\n",
              .kind = ItemKind::File,
              .size = 18446744073709551615u,
              .modified_at = 1706691900000250,
              .content_hash = h,
              .version_id = uuid_of(0xcd),
              .local_state = LocalState::Uploading,
              .pin = Pin::Inherit,
              .effective_pin = Pin::OnlineOnly,
              .read_only = true,
              .path = "Drive/Ünïcode"};
}

// The text is compared whole, so a change in member order, spacing or escaping fails here even
// though read_item_json would still accept it.
TEST(ItemJson, WritesTheFifteenMembersInOrder) {
  auto text = write_item_json(full_item());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "{\"id\":-3,\"node_id\":\"abababab-abab-abab-abab-abababababab\","
            "\"space_id\":\"01010101-0101-0101-0101-010101010101\",\"parent_id\":-4,"
            "\"name\":\"Ünïcode \\\"q\\\"\\\\\\n\",\"kind\":\"File\",\"size\":18446744073709551615,"
            "\"modified_at\":\"2024-01-31T09:05:00.000250Z\","
            "\"content_hash\":\"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8\","
            "\"version_id\":\"cdcdcdcd-cdcd-cdcd-cdcd-cdcdcdcdcdcd\",\"local_state\":\"Uploading\","
            "\"pin\":\"Inherit\",\"effective_pin\":\"OnlineOnly\",\"read_only\":true,"
            "\"path\":\"Drive/Ünïcode\"}");
}

TEST(ItemJson, AbsentValuesAreNullAndTimesUseTheClampedRange) {
  // Members not set here come from Item's own defaults, so changing a default changes the expected
  // text below.
  Item root{.id = 1, .space_id = uuid_of(2), .name = "Drive", .path = "Drive"};
  auto text = write_item_json(root);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"id\":1,\"node_id\":null,\"space_id\":\"02020202-0202-0202-0202-020202020202\","
            "\"parent_id\":null,\"name\":\"Drive\",\"kind\":\"Folder\",\"size\":0,"
            "\"modified_at\":\"1970-01-01T00:00:00.000000Z\",\"content_hash\":null,"
            "\"version_id\":null,\"local_state\":\"Placeholder\",\"pin\":\"Inherit\","
            "\"effective_pin\":\"AlwaysLocal\",\"read_only\":false,\"path\":\"Drive\"}");
  // The opening and closing quotes are part of the searched text, so the whole timestamp has to
  // match: the lowest value lands on year 0000 and the highest on year 9999, each with four
  // digits.
  for (auto [t, year] : {std::pair{MIN_MICROS, "\"0000-01-01T00:00:00.000000Z\""},
                         std::pair{MAX_MICROS, "\"9999-12-31T23:59:59.999999Z\""}}) {
    root.modified_at = t;
    auto clamped = write_item_json(root);
    ASSERT_TRUE(clamped);
    EXPECT_NE(clamped->find(year), std::string::npos) << *clamped;
  }
}

// The second item leaves its optional members absent and has the earliest time, so nulls and year
// 0000 must survive the round trip too.
TEST(ItemJson, ReadsBackWhatWasWritten) {
  for (const Item& item :
       {full_item(), Item{.space_id = uuid_of(9), .modified_at = MIN_MICROS, .path = "x"}}) {
    auto text = write_item_json(item);
    ASSERT_TRUE(text);
    auto back = read_item_json(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, item);
  }
}

// A file path may hold any bytes, but JSON text has to be UTF-8. The writer fails rather than
// substituting characters, since a snapshot with an altered path would name another file.
TEST(ItemJson, APathThatIsNotUtf8IsNotWritten) {
  Item item = full_item();
  item.path = std::string("Drive/\xff\xfe");
  auto text = write_item_json(item);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), CoreError::Kind::Protocol);
  EXPECT_EQ(text.error().detail(), "path contains invalid UTF-8 characters");
}

// The members of a minimal snapshot, to be reordered and spoilt by the cases below.
constexpr std::string_view kMinimal =
    R"({"id":5,"space_id":"02020202-0202-0202-0202-020202020202","name":"n","kind":"Folder",)"
    R"("size":3,"modified_at":"2024-01-31T10:05:00.000250+01:00","local_state":"Hydrated",)"
    R"("pin":"AlwaysLocal","effective_pin":"OnlineOnly","read_only":false,"path":"a/n"})";

// Changes the first match only. A pattern that is not in kMinimal fails the test, since the
// unchanged text would otherwise be read as a valid snapshot. EXPECT is used because ASSERT cannot
// return from a function that gives a value.
std::string replaced(std::string_view from, std::string_view to) {
  std::string s(kMinimal);
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(ItemJson, ReadingIsLenientAboutOrderExtrasAndWhiteSpace) {
  auto minimal = read_item_json(kMinimal);
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->id, 5);
  EXPECT_FALSE(minimal->node_id);
  EXPECT_FALSE(minimal->parent_id);
  EXPECT_FALSE(minimal->content_hash);
  EXPECT_FALSE(minimal->version_id);
  // 10:05 at +01:00 is 09:05 UTC, the same instant that full_item holds.
  EXPECT_EQ(minimal->modified_at, 1706691900000250);  // the offset converted
  EXPECT_EQ(minimal->path, std::filesystem::path("a/n"));

  const std::string variants[] = {
      R"({"path":"a/n","read_only":false,"effective_pin":"OnlineOnly","pin":"AlwaysLocal",)"
      R"("local_state":"Hydrated","modified_at":"2024-01-31T09:05:00.000250Z","size":3,)"
      R"("kind":"Folder","name":"n","space_id":"02020202-0202-0202-0202-020202020202","id":5})",
      replaced("\"id\":5,", "\"id\":5,\"future\":{\"x\":[1,null]},"),
      " \t\r\n" + std::string(kMinimal) + "\n ",
      replaced("\"id\":5,", "\"id\":5,\"node_id\":null,\"content_hash\":null,"),
  };
  // Comparing whole items shows that an unknown member is skipped with its nested value, and that
  // an explicit null reads the same as a member left out.
  for (const auto& text : variants) {
    SCOPED_TRACE(text);
    auto item = read_item_json(text);
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(*item, *minimal);
  }
}

// Adds the hash right after the id and leaves the rest valid, so a refusal can only be about the
// hash.
std::string with_hash(const std::string& hex) {
  std::string member = "\"id\":5,\"content_hash\":\"";
  member += hex;
  member += "\",";
  return replaced("\"id\":5,", member);
}

// An empty message_part is found in any text, so those cases check only that reading fails with
// Protocol. The upper-case hash is ten "a", one "A" and 53 more "a": 64 characters, so the length
// passes and position 10 is what gets reported. Month 13 has the right form but is out of range,
// unlike "yesterday", which is no timestamp at all.
TEST(ItemJson, ReadingRefusesWrongForms) {
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  } cases[] = {
      {"kind in lower case", replaced("\"Folder\"", "\"folder\""), "unknown variant"},
      {"local_state in lower case", replaced("\"Hydrated\"", "\"hydrated\""), "unknown variant"},
      {"negative size", replaced("\"size\":3", "\"size\":-1"), "expected u64"},
      {"hash of 63 characters", with_hash(std::string(63, 'a')),
       "hash must be 64 hex characters, got 63"},
      {"hash in upper case", with_hash("aaaaaaaaaaA" + std::string(53, 'a')),
       "hash contains a non-lowercase-hex character at position 10"},
      {"text after the object", replaced("\"a/n\"}", "\"a/n\"}x"), ""},
      {"no path", replaced(",\"path\":\"a/n\"", ""), "missing field `path`"},
      {"no read_only", replaced("\"read_only\":false,", ""), "missing field `read_only`"},
      {"a key twice", replaced("\"id\":5,", "\"id\":5,\"id\":6,"), "duplicate field"},
      {"bad time", replaced("2024-01-31T10", "2024-13-31T10"), "timestamp field out of range"},
      {"not a time", replaced("2024-01-31T10", "yesterday"), "timestamp is not valid RFC 3339"},
      {"not an object", "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = read_item_json(c.text);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().kind(), CoreError::Kind::Protocol);
    EXPECT_NE(item.error().detail().find(c.message_part), std::string::npos)
        << item.error().detail();
  }
}

class LeaseRowTest : public testing::ItemDbTest {
 protected:
  // map_lease_row reads the row the statement stands on, so the step comes first and the caller
  // must have inserted a lease for this id.
  Result<EvictionLease> lease(std::int64_t id) {
    auto st = conn().prepare(
        fmt::format("SELECT {} FROM eviction_leases WHERE item_id = {}", kLeaseColumns, id));
    EXPECT_TRUE(st);
    auto row = st->step_row();
    if (!row) return std::unexpected(row.error());
    return map_lease_row(*st);
  }
};

// A stored committed of 7 reads as true, so the flag is not compared with 1.
TEST_F(LeaseRowTest, ReadsTheRowAndItsSnapshot) {
  const Item item = full_item();
  auto snapshot = write_item_json(item);
  ASSERT_TRUE(snapshot);
  auto st = conn().prepare(
      "INSERT INTO eviction_leases (item_id, operation, local_generation, selection_generation, "
      "last_used, started_at, item_snapshot, committed) VALUES (3, 'op-1', 4, NULL, 5, 6, ?1, "
      "7)");
  ASSERT_TRUE(st);
  // Bound as a parameter, so the quotes and backslashes in the JSON need no SQL quoting.
  st->bind(1, *snapshot);
  ASSERT_TRUE(st->execute());
  auto read = lease(3);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (EvictionLease{.item_id = 3,
                                  .operation = "op-1",
                                  .local_generation = 4,
                                  .last_used = 5,
                                  .committed = true,
                                  .item_snapshot = item}));
}

// Row 3 holds well-formed JSON without the required members: the reader's message is kept, but the
// kind becomes Database and the column index is added. Row 4 is bad in two places, and the text in
// local_generation at index 2 is reported before its unreadable snapshot.
TEST_F(LeaseRowTest, ASnapshotThatDoesNotReadBackFailsTheRow) {
  exec(
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
      "started_at, item_snapshot) VALUES (3, 'op', 0, 0, 0, '{\"id\":1}'),"
      "(4, 'op2', 'x', 0, 0, '{}')");
  auto bad = lease(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Database);
  EXPECT_NE(bad.error().text().find("index 6"), std::string::npos) << bad.error().text();
  EXPECT_NE(bad.error().text().find("missing field"), std::string::npos) << bad.error().text();

  auto wrong_type = lease(4);
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().text().find("index 2"), std::string::npos)
      << wrong_type.error().text();
}

}  // namespace
}  // namespace zimbrel::core::store
