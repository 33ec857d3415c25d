/*
 * Exercises the functions that read, insert, update and scan-stamp rows of the items table,
 * against the database of the fixture. Tests seed rows through add or raw SQL, call a store
 * function on conn(), and read the outcome back through a second store function or a direct query.
 * The strings given to add are SQL expressions, so a text value carries its own quotes and a kind
 * or state is written as its stored number. Ids within a test rise from row to row, because the
 * table keeps a high-water mark that refuses an id already handed out. Lookup results have two
 * layers: the outer one tells whether the read worked, the inner one whether a row was found.
 */
#include "store/items.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "item_fixture.hpp"
#include "store/scan_rows.hpp"

namespace zimbrel::core::store {
namespace {

using testing::ItemDbTest;

// Compared with the raw database message, which carries no "database: " prefix. The view spans a
// whole literal, so data() can serve as a zero-terminated string in the case table further down.
constexpr std::string_view kIdGuard = "item identity counter invalid, exhausted or reused";

// Fills all bytes alike, so different fill values give different ids and 0x11 matches a blob
// literal of repeated 11 pairs.
Uuid item_uuid_of(std::uint8_t fill) {
  Uuid u;
  u.bytes.fill(fill);
  return u;
}

class ItemsTest : public ItemDbTest {
 protected:
  // A failed read is reported here as a non-fatal failure and then yields an empty list, so a
  // caller that expects an empty page still fails on an error. The streamed text is evaluated when
  // the check fails, which keeps error() from being called on a good result.
  std::vector<std::int64_t> ids(const Result<std::vector<ItemRow>>& rows) {
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::int64_t> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.id);
    }
    return out;
  }
};

TEST_F(ItemsTest, LoadAndRequireTellAMissingRowApart) {
  add({.id = 3, .name = "'x'"});
  auto found = load_item(conn(), 3);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "x");

  // Absence is a successful read with an empty inner value for load_item, while require_item turns
  // the same absence into a NotFound error that names the id.
  auto none = load_item(conn(), 99);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto required = require_item(conn(), 99);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(required.error().detail(), "item 99");
}

TEST_F(ItemsTest, FindChildComparesBytesWhileNameTakenIgnoresCase) {
  // Folder 1 holds rows 2, 3 and 4. Row 5 has a parent id without a row of its own, and exists to
  // show that names in other folders do not count.
  add({.id = 1, .kind = "0"});
  add({.id = 2, .parent = "1", .name = "'Report'"});
  add({.id = 3, .parent = "1", .name = "'i' || char(775) || 'stanbul'"});  // i + U+0307
  add({.id = 4, .parent = "1", .name = "'οδος'"});
  add({.id = 5, .parent = "9", .name = "'other'"});

  auto exact = find_child(conn(), 1, "Report");
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->id, 2);
  // Same letters, other case: the byte comparison finds nothing, though child_name_taken below
  // reports the very same name as taken.
  auto lower = find_child(conn(), 1, "report");
  ASSERT_TRUE(lower);
  EXPECT_FALSE(*lower);

  struct Case {
    const char* name;
    // Id of one row the check leaves out. With 2 passed over, "report" has no other match in
    // folder 1 and is free; with 3 passed over, row 2 still matches and the name is taken.
    std::optional<std::int64_t> pass_over;
    bool taken;
  } cases[] = {
      {"report", std::nullopt, true},
      {"REPORT", std::nullopt, true},
      {"report", 2, false},              // the item itself
      {"report", 3, true},               // another item passed over
      {"İSTANBUL", std::nullopt, true},  // full mapping: U+0130 is i + U+0307
      {"ΟΔΟΣ", std::nullopt, true},      // whole-text mapping: a final sigma is ς
      {"other", std::nullopt, false},    // a child of another folder
      {"repor", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = child_name_taken(conn(), 1, c.name, c.pass_over);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(*taken, c.taken);
  }
}

TEST_F(ItemsTest, PagesFollowTheKeyInAscendingOrder) {
  // One recursive statement makes ids 1 to 2500. Row 1 has no parent; after it, even ids go under
  // 1 and odd ids under 2, so row 4 gets 1 + 0 and row 5 gets 1 + 1.
  exec(std::string("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "
                   "2500) INSERT INTO items (id, space_id, parent_id, name, kind) SELECT i, ") +
       testing::kSpaceBlob +
       ", CASE WHEN i = 1 THEN NULL ELSE 1 + (i % 2) END, 'n' || i, 0 FROM c");
  std::vector<std::size_t> sizes;
  // The key is exclusive: a page starts at the first id above it, so 0 begins at row 1.
  std::int64_t after = 0;
  std::int64_t expected_next = 1;
  for (;;) {
    auto page = items_page(conn(), after);
    ASSERT_TRUE(page) << page.error().text();
    if (page->empty()) break;
    sizes.push_back(page->size());
    // The counter runs on across pages, so a row skipped or repeated at a page border breaks the
    // match as surely as one inside a page.
    for (const auto& row : *page) EXPECT_EQ(row.id, expected_next++);
    // Without moving the key to the last id read, the loop would fetch the same page again and not
    // reach the empty one that ends it.
    after = page->back().id;
  }
  // 2500 rows split into two full pages of 1024 and a rest of 452.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 452}));
  EXPECT_TRUE(ids(items_page(conn(), 2500)).empty());

  // The last two arguments are the exclusive start key and the row limit. The second call
  // continues from 7, the last id of the first page, and gets 9 and 11.
  EXPECT_EQ(ids(list_children_page(conn(), 2, 0, 3)), (std::vector<std::int64_t>{3, 5, 7}));
  EXPECT_EQ(ids(list_children_page(conn(), 2, 7, 2)), (std::vector<std::int64_t>{9, 11}));
  EXPECT_TRUE(ids(list_children_page(conn(), 2, 2500, 512)).empty());
}

TEST_F(ItemsTest, ABadRowFailsTheWholePage) {
  add({.id = 1});
  // Kind 7 maps to no item kind, so the failure comes from decoding the row and not from the
  // query.
  add({.id = 2, .kind = "7"});
  add({.id = 3});
  auto page = items_page(conn(), 0);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), CoreError::Kind::Database);
  // Starting after the bad row shows that the error belongs to that row: row 3 reads normally. In
  // the first call row 1 was fine too, yet it is not handed back as a partial page.
  auto after = items_page(conn(), 2);
  EXPECT_EQ(ids(after), (std::vector<std::int64_t>{3}));
}

TEST_F(ItemsTest, DehydrateCandidatesAreHydratedFilesUnusedSinceTheCutOff) {
  add({.id = 1, .kind = "1", .local_state = "1", .last_used = "50"});   // yes
  add({.id = 2, .kind = "0", .local_state = "1", .last_used = "50"});   // folder
  add({.id = 3, .kind = "1", .local_state = "0", .last_used = "50"});   // placeholder
  add({.id = 4, .kind = "1", .local_state = "2", .last_used = "50"});   // dirty
  add({.id = 5, .kind = "1", .local_state = "3", .last_used = "50"});   // uploading
  add({.id = 6, .kind = "1", .local_state = "4", .last_used = "50"});   // conflict
  add({.id = 7, .kind = "1", .local_state = "1", .last_used = "100"});  // at the cut-off
  add({.id = 8, .kind = "1", .local_state = "1", .last_used = "-5"});   // yes
  // The cut-off of 100 is exclusive, so 50 and -5 qualify and 100 does not. The last argument is
  // the paging key: passing 1 in the next call drops row 1 and leaves 8.
  EXPECT_EQ(ids(dehydrate_candidates_page(conn(), 100, 0)), (std::vector<std::int64_t>{1, 8}));
  EXPECT_EQ(ids(dehydrate_candidates_page(conn(), 100, 1)), (std::vector<std::int64_t>{8}));
}

TEST_F(ItemsTest, InsertWritesTheRowWithSchemaDefaults) {
  wire::ContentHash hash{};
  hash.fill(0xab);
  const NewItem item{.space_id = item_uuid_of(1),
                     .node_id = item_uuid_of(2),
                     .parent_id = std::nullopt,
                     .name = "Docs",
                     .kind = ItemKind::File,
                     .size = 12,
                     .mtime = 34,
                     .content_hash = hash,
                     .version_id = item_uuid_of(3),
                     .local_state = LocalState::Hydrated};
  auto id = insert_item(conn(), item);
  ASSERT_TRUE(id) << id.error().text();
  // The counter of a new database stands at 0, so the first id is 0 + 1.
  EXPECT_EQ(*id, 1);
  auto row = require_item(conn(), *id);
  ASSERT_TRUE(row) << row.error().text();
  // Fields not named here keep their defaults, so the comparison also fails if the insert filled a
  // column it was not given.
  const ItemRow expected{.id = 1,
                         .space_id = item_uuid_of(1),
                         .node_id = item_uuid_of(2),
                         .name = "Docs",
                         .kind = ItemKind::File,
                         .size = 12,
                         .mtime = 34,
                         .content_hash = hash,
                         .version_id = item_uuid_of(3),
                         .local_state = LocalState::Hydrated};
  EXPECT_EQ(*row, expected);
  // No value was passed for these three counters. They have to start at 0, and one sum checks them
  // together.
  EXPECT_EQ(int_value("SELECT scan_gen + remote_gen + local_generation FROM items"), 0);
}

TEST_F(ItemsTest, IdsAreNeverReused) {
  const NewItem item{.space_id = item_uuid_of(1), .name = "x"};
  // From 39, the two rows added next lift the mark to 40 and then 41.
  exec("UPDATE meta SET value = 39 WHERE key = 'item_id_high_water'");
  add({.id = 40});
  add({.id = 41});
  exec("DELETE FROM items");  // the mark stays at 41; max(id) + 1 would give 1
  auto next = insert_item(conn(), item);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, 42);

  // The lease mentions item 50, which has no row in items, and writing it does not move the mark
  // from 42. The insert therefore has to look at the leases as well: the larger of 42 and 50, plus
  // one, gives 51.
  exec(
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
      "started_at, item_snapshot) VALUES (50, 'op', 0, 0, 0, '{}')");
  auto above_lease = insert_item(conn(), item);
  ASSERT_TRUE(above_lease) << above_lease.error().text();
  EXPECT_EQ(*above_lease, 51);
  // The mark jumps from 42 to 51 with the inserted row, so 50 stays out of reach even after the
  // lease is gone.
  EXPECT_EQ(int_value("SELECT value FROM meta WHERE key = 'item_id_high_water'"), 51);
}

TEST_F(ItemsTest, InsertFailsWithoutAValidCounterAndLeavesNoRow) {
  const NewItem item{.space_id = item_uuid_of(1), .name = "x"};
  // The cases run on one database in this order. The first removes the counter row and the later
  // ones put a bad value in its place, so none of them depends on repairing the one before.
  struct Case {
    const char* setup;
    const char* message;  // nullptr: any Database error
  } cases[] = {
      {"DELETE FROM meta WHERE key = 'item_id_high_water'", kIdGuard.data()},
      {"INSERT OR REPLACE INTO meta VALUES ('item_id_high_water', 'x')", kIdGuard.data()},
      {"INSERT OR REPLACE INTO meta VALUES ('item_id_high_water', -5)", kIdGuard.data()},
      // One above the largest id is no integer any more: SQLite refuses it as the row id
      // before the guard runs.
      {"INSERT OR REPLACE INTO meta VALUES ('item_id_high_water', 9223372036854775807)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    exec(c.setup);
    auto id = insert_item(conn(), item);
    ASSERT_FALSE(id);
    // A fatal check, because the message is read through this pointer next. It also shows that the
    // failure came from the database itself.
    ASSERT_NE(id.error().db_error(), nullptr);
    if (c.message != nullptr) {
      EXPECT_EQ(id.error().db_error()->message, c.message);
    }
    // Since no case may leave a row behind, the count stays 0 throughout and no cleanup between
    // cases is needed.
    EXPECT_EQ(int_value("SELECT count(*) FROM items"), 0);
  }
}

TEST_F(ItemsTest, ANodeIdIsInsertedOnce) {
  // Ids are given out by the counter, and IdsAreNeverReused stores two rows with this space and
  // name but no node id. What clashes here is therefore the node id.
  const NewItem item{.space_id = item_uuid_of(1), .node_id = item_uuid_of(7), .name = "x"};
  ASSERT_TRUE(insert_item(conn(), item));
  auto again = insert_item(conn(), item);
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().db_error(), nullptr);
  EXPECT_EQ(again.error().db_error()->code, SQLITE_CONSTRAINT);
}

TEST_F(ItemsTest, UpdatesChangeTheirColumnsAndTheContentGeneration) {
  add({.id = 1, .kind = "0"});
  add({.id = 2, .parent = "1", .name = "'old'", .local_state = "1"});
  // Queries anew at each call, so successive checks see the counter after each update.
  auto generation = [&] { return int_value("SELECT local_generation FROM items WHERE id = 2"); };

  wire::ContentHash hash{};
  hash.fill(9);
  ASSERT_TRUE(set_item_remote_fields(conn(), 2, 1, "new", 5, 6, hash, item_uuid_of(4)));
  EXPECT_EQ(generation(), 1);
  // The counter moves with the write and not with a change of value: the row was added as hydrated
  // already, yet 1 becomes 2. Code that compares generations may thus see a difference where the
  // content is equal.
  ASSERT_TRUE(set_item_local_state(conn(), 2, LocalState::Hydrated));  // unchanged value
  EXPECT_EQ(generation(), 2);
  ASSERT_TRUE(set_item_local_file(conn(), 2, 77, 8, std::nullopt));
  EXPECT_EQ(generation(), 3);
  // Recording a use is not a change of content, so the counter stays at 3.
  ASSERT_TRUE(set_item_last_used(conn(), 2, 1000));
  EXPECT_EQ(generation(), 3);

  auto row = require_item(conn(), 2);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->parent_id, 1);
  EXPECT_EQ(row->name, "new");
  EXPECT_EQ(row->size, 5);
  EXPECT_EQ(row->mtime, 6);
  EXPECT_EQ(row->content_hash, hash);
  EXPECT_EQ(row->version_id, item_uuid_of(4));
  EXPECT_EQ(row->file_id, 77);
  EXPECT_EQ(row->local_size, 8);
  EXPECT_EQ(row->local_mtime, std::nullopt);
  EXPECT_EQ(row->last_used, 1000);

  // An absent optional clears its column instead of leaving it alone: parent 1, the hash and the
  // version set above are all gone afterwards.
  ASSERT_TRUE(
      set_item_remote_fields(conn(), 2, std::nullopt, "r", 0, 0, std::nullopt, std::nullopt));
  row = require_item(conn(), 2);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->parent_id);
  EXPECT_FALSE(row->content_hash);
  EXPECT_FALSE(row->version_id);

  // A missing row is not an error.
  EXPECT_TRUE(set_item_local_state(conn(), 999, LocalState::Dirty));
  EXPECT_TRUE(set_item_last_used(conn(), 999, 1));
}

TEST_F(ItemsTest, ParentNameAndScanStampLeaveTheContentGenerationAlone) {
  add({.id = 1, .kind = "0"});
  add({.id = 2, .kind = "0"});
  add({.id = 3, .parent = "1", .name = "'old'"});
  auto generation = [&] { return int_value("SELECT local_generation FROM items WHERE id = 3"); };

  EXPECT_EQ(item_scan_gen(conn(), 3), 0);
  // set_item_remote_fields writes a parent and a name too but raises the generation. This narrower
  // update must not, or a plain move or rename would look like new content.
  ASSERT_TRUE(set_item_parent_and_name(conn(), 3, 2, "new"));
  ASSERT_TRUE(mark_scanned(conn(), 3, 41));
  auto row = require_item(conn(), 3);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->parent_id, 2);
  EXPECT_EQ(row->name, "new");
  EXPECT_EQ(item_scan_gen(conn(), 3), 41);
  EXPECT_EQ(generation(), 0);
  // No row reads as never scanned; a missing row is no error to write.
  EXPECT_EQ(item_scan_gen(conn(), 99), 0);
  EXPECT_TRUE(mark_scanned(conn(), 99, 1));
  EXPECT_TRUE(set_item_parent_and_name(conn(), 99, 1, "x"));
}

TEST_F(ItemsTest, FindChildOfKindPicksTheRowThatFitsAmongSameNamedRows) {
  // Rows 2 and 3 share the parent and the name and differ in kind, which the table allows.
  add({.id = 1, .kind = "0"});
  add({.id = 2, .parent = "1", .name = "'x'", .kind = "1"});
  add({.id = 3, .parent = "1", .name = "'x'", .kind = "0"});
  // Without a kind, the lowest id among equal names is taken, here the file. Asking for a folder
  // passes over row 2 and reaches row 3.
  auto any = find_child(conn(), 1, "x");
  ASSERT_TRUE(any && *any);
  EXPECT_EQ((*any)->id, 2);
  auto folder = find_child_of_kind(conn(), 1, "x", ItemKind::Folder);
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->id, 3);
  // The search by kind compares bytes just as find_child does, so "X" does not match "x".
  auto none = find_child_of_kind(conn(), 1, "X", ItemKind::Folder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ItemsTest, FileIdLookupKeepsTheBitsOfInodesBeyondTheSignedRange) {
  struct Case {
    // The column is a signed 64-bit integer, so an inode from 2^63 up is stored as the negative
    // number with the same bits. For 2^63 + 5 that is 2^63 + 5 - 2^64 = -9223372036854775803.
    std::uint64_t inode;
    const char* stored;
  } cases[] = {
      {42, "42"},
      {(1ull << 63) + 5, "-9223372036854775803"},
      {UINT64_MAX, "-1"},
  };
  // Keeps climbing over the cases although their rows are deleted, because the table does not
  // accept an id a second time.
  std::int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    add({.id = ++id, .file_id = c.stored});
    add({.id = ++id, .space = "x'22222222222222222222222222222222'", .file_id = c.stored});
    auto found = item_by_file_id(conn(), c.inode, item_uuid_of(0x11));
    ASSERT_TRUE(found && *found) << (found ? "no row" : found.error().text());
    // Two rows carry the same file id; the later one, numbered id, lies in the other space, so the
    // match is one below it.
    EXPECT_EQ((*found)->id, id - 1);  // the row of the asked space only
    EXPECT_EQ(stored_file_id(c.inode), (*found)->file_id);
    // For the largest inode the unsigned sum wraps to 0, which is well defined and belongs to no
    // row, so the miss holds in that case too.
    auto other = item_by_file_id(conn(), c.inode + 1, item_uuid_of(0x11));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    exec("DELETE FROM items");
  }
}

TEST_F(ItemsTest, ChildrenAreReadAndStampedManyPerStatement) {
  add({.id = 1, .kind = "0"});
  add({.id = 2, .kind = "0"});
  add({.id = 3, .parent = "1", .name = "'c9'", .kind = "0"});  // beside c9 below, the lower id
  const std::int64_t count = 150;                              // more than two statements' worth
  for (std::int64_t i = 0; i < count; ++i) {
    add({.id = 10 + i, .parent = "1", .name = "'c" + std::to_string(i) + "'"});
  }
  add({.id = 500, .parent = "1", .name = "'c7'", .kind = "0"});  // a second row under one name
  add({.id = 501, .parent = "2", .name = "'c8'"});               // another folder's child
  std::vector<std::string> owned;
  // Takes the even names c0 to c148, which is 75, and with the three added next asks for 78 names.
  // The odd ones left out are rows of the folder that nobody asked for.
  for (std::int64_t i = 0; i < count; i += 2) owned.push_back("c" + std::to_string(i));
  for (const char* name : {"c7", "c9", "missing"}) owned.emplace_back(name);
  // The views point into owned, so they are taken once it has stopped growing; a later push_back
  // could move the strings away. Sorting is by bytes, which puts c10 before c2.
  std::vector<std::string_view> names(owned.begin(), owned.end());
  std::sort(names.begin(), names.end());
  // Per name, the row find_child gives: of several, the lowest id.
  std::vector<std::int64_t> expected;
  for (std::string_view name : names) {
    auto row = find_child(conn(), 1, name);
    ASSERT_TRUE(row) << row.error().text();
    // 0 can stand for "no row" because the ids in this test start at 1.
    expected.push_back(*row ? (*row)->id : 0);
  }
  // Pins the special names so that the list built from find_child is itself checked: "missing"
  // gives 0, c9 gives row 3 and not 19, and c7 gives row 17 and not 500.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 0), 1);  // "missing"
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 3), 1);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), 17), 1);

  auto by_name = find_children_named(conn(), 1, names);
  // The limit equals the number of rows: 150 from the loop, plus rows 3 and 500. Row 501 lies in
  // folder 2 and is not counted.
  auto by_range = scan_rows_of_folder(conn(), 1, names, 152);  // every row of folder 1
  ASSERT_TRUE(by_name) << by_name.error().text();
  ASSERT_TRUE(by_range) << by_range.error().text();
  ASSERT_TRUE(*by_range);
  EXPECT_EQ((*by_range)->count, 152u);
  // Both reads produce the same type, so one loop holds them to one expected list, position by
  // position. The references stay valid because by_name and by_range live to the end of the test.
  const struct {
    const char* read;
    const NamedRows& rows;
  } reads[] = {{"by name", *by_name}, {"by range", (*by_range)->named}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.read);
    std::vector<std::int64_t> got;
    for (const auto& row : r.rows) got.push_back(row ? row->id : 0);
    EXPECT_EQ(got, expected);
  }
  auto item = load_item(conn(), 3);
  ASSERT_TRUE(item && *item);
  // Looks up the position of c9 in names, since results stand at the index of their name, and
  // compares the entire scan row with one made from the loaded item.
  EXPECT_EQ((*by_range)->named.at(static_cast<std::size_t>(
                std::find(names.begin(), names.end(), "c9") - names.begin())),
            scan_row_of(**item));
  // A folder with more rows than the range read may take is left to the lookups by name.
  auto too_many = scan_rows_of_folder(conn(), 1, names, 151);
  ASSERT_TRUE(too_many) << too_many.error().text();
  EXPECT_FALSE(*too_many);

  std::vector<std::int64_t> stamped;
  // Every third row from 10 to 157 makes 50 ids.
  for (std::int64_t i = 0; i < count; i += 3) stamped.push_back(10 + i);
  stamped.push_back(9999);  // no such row: not counted
  auto marked = mark_scanned_all(conn(), stamped, 9);
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_EQ(*marked, 50);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE scan_gen = 9"), 50);
  auto none = mark_scanned_all(conn(), {}, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // Starts after id 12 and stops at 5 rows. Of 13 to 17, the stamped ones are those a multiple of
  // 3 above 10, which are 13 and 16; the rest still read 0.
  auto page = list_child_stamps(conn(), 1, 12, 5);
  ASSERT_TRUE(page) << page.error().text();
  std::vector<std::string> seen;
  for (const auto& c : *page)
    seen.push_back(std::to_string(c.id) + ":" + std::to_string(c.scan_gen));
  EXPECT_EQ(seen, (std::vector<std::string>{"13:9", "14:0", "15:0", "16:9", "17:0"}));
}

TEST_F(ItemsTest, StampsReachExactlyTheGivenRowsWhetherRunsOrSingle) {
  // The top of the id range matters because a run kept as a start and an end one past the last id
  // would overflow there.
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  // Rows 1 to 60 but 25 (a hole inside a run) and 40 to 44 (a gap), and the two largest ids.
  std::vector<std::int64_t> rows;
  for (std::int64_t id = 1; id <= 60; ++id) {
    if (id != 25 && (id < 40 || id > 44)) rows.push_back(id);
  }
  rows.push_back(kTop - 1);
  rows.push_back(kTop);
  // Goes in ascending order, ending with the largest id; after that row no higher id exists.
  for (std::int64_t id : rows) add({.id = id, .name = "'n" + std::to_string(id) + "'"});
  std::vector<std::int64_t> long_run, short_runs;
  // These are 21 ids for 20 rows, as 25 is missing.
  for (std::int64_t id = 10; id <= 30; ++id) long_run.push_back(id);  // spans the hole
  std::vector<std::int64_t> every_second;
  // Starts at 1, 9, 17 and so on to 57, giving 24 ids in runs of three. Four of them, 25 and 41 to
  // 43, have no row.
  for (std::int64_t id = 1; id <= 60; id += 8) {
    for (std::int64_t k = 0; k < 3; ++k) short_runs.push_back(id + k);
  }
  // No two of these 18 ids are neighbours, so no run can form.
  for (std::int64_t id = 2; id <= 36; id += 2) every_second.push_back(id);
  struct Case {
    const char* what;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"nothing", {}},
      {"one long run over a missing row", long_run},
      {"short runs", short_runs},
      {"every second id", every_second},
      {"runs, singles and missing ids mixed",
       {2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 99}},
      {"the largest ids", {kTop - 1, kTop}},
      {"a run ending at the largest id",
       {kTop - 9, kTop - 8, kTop - 7, kTop - 6, kTop - 5, kTop - 4, kTop - 3, kTop - 2, kTop - 1,
        kTop}},
  };
  // A fresh generation per case keeps stamps left by earlier cases out of the query below.
  std::int64_t generation = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++generation;
    std::vector<std::int64_t> expected;
    for (std::int64_t id : c.ids) {
      // The search relies on rows being ascending, as built above. The mixed case keeps 17 of its
      // 23 ids this way, losing 40 to 44 and 99.
      if (std::binary_search(rows.begin(), rows.end(), id)) expected.push_back(id);
    }
    auto marked = mark_scanned_all(conn(), c.ids, generation);
    ASSERT_TRUE(marked) << marked.error().text();
    EXPECT_EQ(*marked, static_cast<std::int64_t>(expected.size()));
    std::vector<std::int64_t> got;
    // The count alone could be right with the wrong rows stamped, for instance by a range that
    // reaches over a gap. Reading the ids back compares the exact set, in the ascending order that
    // the cases also use.
    auto st = conn().prepare("SELECT id FROM items WHERE scan_gen = ?1 ORDER BY id");
    ASSERT_TRUE(st) << st.error().text();
    st->bind(1, generation);
    for (;;) {
      auto more = st->step();
      ASSERT_TRUE(more) << more.error().text();
      if (!*more) break;
      got.push_back(st->raw_int64(0));
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace zimbrel::core::store
