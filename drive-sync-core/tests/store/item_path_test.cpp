#include "store/item_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "item_fixture.hpp"
#include "store/items.hpp"

namespace zimbrel::core::store {
namespace {

using testing::ItemDbTest;
namespace fs = std::filesystem;

class ItemPathTest : public ItemDbTest {
 protected:
  // Items 1..n, each the parent of the next; 1 is a root folder named "root".
  void chain(int n) {
    exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
         std::to_string(n) +
         ") INSERT INTO items (id, space_id, parent_id, name, kind) SELECT i, " +
         testing::kSpaceBlob +
         ", CASE WHEN i = 1 THEN NULL ELSE i - 1 END, CASE WHEN i = 1 THEN 'root' ELSE 'n' || "
         "i END, 0 FROM c");
  }
  // A chain too deep at 513, a root name holding "/", pins on the way, a missing ancestor and
  // a cycle.
  void walks() {
    chain(513);  // 1 is the root; n+1 lies below n
    add({.id = 600, .name = "'Team/Docs'", .kind = "0", .pin = "2"});
    add({.id = 601, .parent = "600", .name = "'a'", .kind = "0"});
    add({.id = 602, .parent = "601", .name = "'x.txt'", .pin = "1"});
    add({.id = 603, .parent = "601", .name = "'y.txt'"});
    add({.id = 604, .parent = "3", .name = "'z.txt'"});
    add({.id = 605, .parent = "700", .name = "'orphan'"});  // no row 700
    add({.id = 606, .parent = "606", .name = "'loop'"});
  }
};

// `got` answers as the plain walk `plain`: the same path and pin, or the same error.
void expect_same_walk(const Result<ItemPathAndPin>& got, const Result<ItemPathAndPin>& plain) {
  ASSERT_EQ(got.has_value(), plain.has_value());
  if (plain) {
    EXPECT_EQ(got->path, plain->path);
    EXPECT_EQ(got->pin, plain->pin);
  } else {
    EXPECT_EQ(got.error().kind(), plain.error().kind());
    EXPECT_EQ(got.error().detail(), plain.error().detail());
  }
}

TEST_F(ItemPathTest, JoinsTheNamesFromTheRootFolderDown) {
  add({.id = 1, .name = "'Team/Docs'", .kind = "0"});  // a root name is taken whole
  add({.id = 2, .parent = "1", .name = "'a b'", .kind = "0"});
  add({.id = 3, .parent = "2", .name = "'c.txt'"});
  auto walked = item_path_and_pin(conn(), 3);
  ASSERT_TRUE(walked) << walked.error().text();
  EXPECT_EQ(walked->path, fs::path("Team/Docs/a b/c.txt"));
  EXPECT_FALSE(walked->pin);
  auto root = item_path(conn(), 1);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, fs::path("Team/Docs"));
}

TEST_F(ItemPathTest, TheNearestExplicitPinWins) {
  struct Case {
    const char* name;
    const char* pins;  // pins of items 1, 2 and 3
    std::optional<Pin> expected;
  } cases[] = {
      {"all inherit", "000", std::nullopt},
      {"own pin beats the ancestor's", "112", Pin::OnlineOnly},
      {"parent's pin", "020", Pin::OnlineOnly},
      {"root's pin", "100", Pin::AlwaysLocal},
      {"stray numbers are passed over", "179", Pin::AlwaysLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_above(0);
    add({.id = 1, .kind = "0", .pin = std::string(1, c.pins[0])});
    add({.id = 2, .parent = "1", .kind = "0", .pin = std::string(1, c.pins[1])});
    add({.id = 3, .parent = "2", .pin = std::string(1, c.pins[2])});
    auto walked = item_path_and_pin(conn(), 3);
    ASSERT_TRUE(walked) << walked.error().text();
    EXPECT_EQ(walked->pin, c.expected);
  }
}

TEST_F(ItemPathTest, AChainOf512RowsIsTheLongestThatWalks) {
  chain(512);
  auto walked = item_path_and_pin(conn(), 512);
  ASSERT_TRUE(walked) << walked.error().text();
  EXPECT_EQ(std::distance(walked->path.begin(), walked->path.end()), 512);
  EXPECT_EQ(walked->path.filename(), "n512");
}

TEST_F(ItemPathTest, LongerChainsAndCyclesAreTooDeep) {
  chain(513);
  auto deep = item_path_and_pin(conn(), 513);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(deep.error().detail(), "item 513: parent chain too deep");

  add({.id = 600, .parent = "600"});
  auto loop = item_path(conn(), 600);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().detail(), "item 600: parent chain too deep");
}

TEST_F(ItemPathTest, SameOrAncestorSeesTheStartAnd512AncestorsAbove) {
  chain(514);  // 1 is the root; n+1 lies below n
  struct Case {
    std::int64_t candidate;
    std::int64_t start;
    bool expected;
  } cases[] = {
      {7, 7, true},                                        // the start itself, even without a row
      {600, 600, true}, {1, 513, true},                    // 512 levels above
      {1, 514, false},                                     // 513 levels above
      {2, 514, true},   {514, 1, false},                   // below, not above
      {5, 9, true},     {9, 5, false},   {3, 999, false},  // no row ends the walk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.candidate) + " over " + std::to_string(c.start));
    auto got = is_same_or_ancestor(conn(), c.candidate, c.start);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.expected);
  }
  // A cycle of a damaged database ends after 512 steps.
  add({.id = 700, .parent = "701", .kind = "0"});
  add({.id = 701, .parent = "700", .kind = "0"});
  auto looped = is_same_or_ancestor(conn(), 1, 700);
  ASSERT_TRUE(looped);
  EXPECT_FALSE(*looped);
}

TEST_F(ItemPathTest, AMissingRowNamesItselfAndTheStartingItem) {
  auto missing = item_path_and_pin(conn(), 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(missing.error().detail(), "item 7 (ancestor of 7)");

  add({.id = 5, .parent = "3", .kind = "0"});
  add({.id = 9, .parent = "5"});
  auto orphan = item_path_and_pin(conn(), 9);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().detail(), "item 3 (ancestor of 9)");
}

// The cache answers exactly as the plain walk, its errors included, whatever order the items
// come in and however many share a parent, for an item's row or a folder's id.
TEST_F(ItemPathTest, TheCachedWalkAnswersAsThePlainOne) {
  walks();
  const std::int64_t order[] = {603, 602, 601, 600, 604, 3, 2, 512, 513, 605, 606, 603, 1};
  ItemPathCache cache;
  for (std::int64_t id : order) {
    SCOPED_TRACE(id);
    auto row = load_item(conn(), id);
    ASSERT_TRUE(row && *row);
    expect_same_walk(cache.walk(conn(), **row), item_path_and_pin(conn(), id));
    // A folder's walk by id, kept in the same cache, answers alike.
    expect_same_walk(cache.folder(conn(), id), item_path_and_pin(conn(), id));
  }
}

// A walk from rows already read answers exactly as the plain one, its errors included.
TEST_F(ItemPathTest, TheWalkFromReadRowsAnswersAsThePlainOne) {
  walks();
  for (std::int64_t id : {1, 2, 512, 513, 600, 601, 602, 603, 604, 605, 606}) {
    SCOPED_TRACE(id);
    auto row = load_item(conn(), id);
    ASSERT_TRUE(row && *row);
    const auto plain = item_path_and_pin(conn(), id);
    expect_same_walk(item_path_and_pin(conn(), **row), plain);
    if (!(*row)->parent_id) continue;
    auto parent = load_item(conn(), *(*row)->parent_id);
    ASSERT_TRUE(parent);
    if (*parent) expect_same_walk(item_path_and_pin(conn(), **row, **parent), plain);
  }
}

TEST(RelativeItemPath, JoinsOnlySafePaths) {
  const fs::path base = "/home/u/Drive";
  struct Case {
    std::string item;
    std::optional<fs::path> joined;  // none: refused
    const char* error;
  } cases[] = {
      {"a/./b//c", base / "a" / "b" / "c", nullptr},
      {"./a", base / "a", nullptr},
      {"a/", base / "a", nullptr},
      {"../a", std::nullopt, "unsafe item path ../a"},
      {"a/../b", std::nullopt, "unsafe item path a/../b"},
      {"a/..", std::nullopt, "unsafe item path a/.."},
      {"/a", std::nullopt, "unsafe item path /a"},
      {"", std::nullopt, "empty item path"},
      {".", std::nullopt, "empty item path"},
      {"./.", std::nullopt, "empty item path"},
      {"//", std::nullopt, "unsafe item path //"},
      {std::string("a/b\0c", 5), std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto joined = relative_item_path(base, fs::path(c.item));
    if (c.joined) {
      ASSERT_TRUE(joined) << joined.error().text();
      EXPECT_EQ(*joined, *c.joined);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().kind(), CoreError::Kind::InvalidInput);
      if (c.error != nullptr) {
        EXPECT_EQ(joined.error().detail(), c.error);
      }
    }
  }
}

// Whatever names the rows below a space's root hold, a joined path stays inside the sync root.
TEST_F(ItemPathTest, NoStoredNameLeadsOutOfTheSyncRoot) {
  const fs::path base = "/home/u/Drive";
  const std::string names[] = {"''",
                               "'.'",
                               "'..'",
                               "'../..'",
                               "'/etc'",
                               "'a/../..'",
                               "'/'",
                               "'..\\x'",
                               "CAST(x'2e2e00' AS TEXT)",
                               "CAST(x'61002f2e2e' AS TEXT)"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    clear_above(0);
    add({.id = 1, .name = "'Drive root'", .kind = "0"});
    add({.id = 2, .parent = "1", .name = name, .kind = "0"});
    add({.id = 3, .parent = "2", .name = "'..'"});
    add({.id = 4, .parent = "2", .name = "'f'"});
    for (std::int64_t id : {2, 3, 4}) {
      auto walked = item_path(conn(), id);
      ASSERT_TRUE(walked) << walked.error().text();
      auto joined = relative_item_path(base, *walked);
      if (!joined) continue;
      const fs::path normal = joined->lexically_normal();
      EXPECT_EQ(normal.native().rfind(base.native() + "/", 0), 0u) << normal;
      EXPECT_EQ(joined->native().find('\0'), std::string::npos);
      for (const auto& part : *joined) EXPECT_NE(part, "..") << *joined;
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::store
