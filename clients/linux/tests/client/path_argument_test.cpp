/*
 * Tests the steps from a path argument to a synced item: making the path absolute, finding the
 * connection whose sync root holds it, and walking down by name from a space's folder. The first
 * needs just the current folder, the second real folders and links on disk, and the third a state
 * database filled by the fixture.
 */
#include "path_argument.hpp"

#include <gtest/gtest.h>

#include "db_values.hpp"
#include "store/items.hpp"
#include "store/state_db.hpp"
#include "temp_dir.hpp"

namespace zimbrel::client {
namespace {

namespace fs = std::filesystem;
using core::api::ConnectionSummary;
using zimbrel::testing::TempDir;

// "." components and repeated slashes go, but ".." stays: after a link, dropping it as text would
// lead to a different place, so /a//b/../c gives /a/b/../c. A trailing slash is kept. Exactly two
// leading slashes also stay, as POSIX lets a system give them a meaning of their own, while three
// become one.
TEST(AbsoluteArgumentPath, DropsDotsAndResolvesNoLinks) {
  const std::string cwd = fs::current_path().native();
  struct Case {
    std::string path;
    std::string absolute;  // or the failure
  };
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a//b/../c", "/a/b/../c"},
      {"//net/share", "//net/share"},
      {"///a", "/a"},
      {"/", "/"},
      {"rel/./x", cwd + "/rel/x"},
      {"./x/", cwd + "/x/"},
      {".", cwd},
      {"..", cwd + "/.."},
      {"", "cannot make an empty path absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto absolute = absolute_argument_path(c.path);
    EXPECT_EQ(absolute ? absolute->native() : absolute.error(), c.absolute);
  }
}

TEST(MatchSyncRoot, WholeComponentsThenTheCanonicalPath) {
  TempDir dir;
  fs::create_directories(dir / "real/Drive/docs");
  fs::create_directories(dir / "real/Drive2");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "real", dir / "link");  // a root stored through a link
  fs::create_directory_symlink(dir / "real/Drive/docs", dir / "other/shortcut");

  std::vector<ConnectionSummary> connections(3);
  connections[0].sync_root = dir / "link/Drive";
  connections[1].sync_root = dir / "real/Drive2";
  connections[2].sync_root = dir / "gone";  // cannot be made canonical: taken as stored
  struct Case {
    fs::path path;
    std::optional<std::size_t> index;
    std::string relative;
  };
  // real/Drive/docs/a.txt does not exist either, yet it matches: the stored root link/Drive
  // resolves to real/Drive, whose components begin the path as given. other/shortcut matches only
  // once it is resolved itself, to real/Drive/docs. real/Drive2x begins with the text of
  // real/Drive2 but has a different last component, so it belongs to no root.
  const Case cases[] = {
      {dir / "real/Drive", 0, ""},
      {dir / "real/Drive/", 0, ""},
      {dir / "real/Drive/docs/a.txt", 0, "docs/a.txt"},
      {dir / "real/Drive2/x", 1, "x"},
      {dir / "real/Drive2x", std::nullopt, ""},
      {dir / "other/shortcut/a.txt", std::nullopt, ""},  // the file does not exist
      {dir / "other/shortcut", 0, "docs"},
      {dir / "gone/sub/file", 2, "sub/file"},
      {dir / "real", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto match = match_sync_root(connections, c.path);
    ASSERT_EQ(match.has_value(), c.index.has_value());
    // For a case without a match the expected relative path is a filler and is not compared.
    if (match) {
      EXPECT_EQ(match->index, *c.index);
      EXPECT_EQ(match->relative, c.relative);
    }
  }
}

// A state database with two spaces: a personal one at "My Drive" and a team one at "Team/X".
class FindItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = core::store::open_state_db(dir_ / "state.db", false);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty db_
    // or tx_.
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // The inserts and the lookups all use the connection of this one Tx, so it must exist before
    // the first row is added.
    tx_.emplace(db_->lock());
    personal_ = add_space("x'01000000000000000000000000000000'", "My Drive", "personal-root");
    team_ = add_space("x'02000000000000000000000000000000'", "Team/X", "team-root");
    docs_ = add_item(personal_.space, personal_.root, "docs", core::store::ItemKind::Folder);
    report_ = add_item(personal_.space, docs_, "report.txt", core::store::ItemKind::File);
    plan_ = add_item(team_.space, team_.root, "plan.md", core::store::ItemKind::File);
    // A space whose root item is not there yet.
    exec(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) VALUES "
        "(x'03000000000000000000000000000000', 1, 'New', 1, "
        "x'03000000000000000000000000000000', 'New')");
  }
  // The Tx came from db_, so it is released while db_ is still alive. The order of the members
  // keeps to this too: tx_ is declared later and destroyed first.
  void TearDown() override { tx_.reset(); }

  struct Space {
    core::Uuid space;
    std::int64_t root = 0;
  };

  void exec(const std::string& sql) { zimbrel::testing::exec(tx_->connection(), sql); }

  // Returns the new item's id, or 0 after recording a failure. No parent makes the item the root
  // of its space.
  std::int64_t add_item(const core::Uuid& space, std::optional<std::int64_t> parent,
                        std::string_view name, core::store::ItemKind kind) {
    core::store::NewItem item;
    item.space_id = space;
    item.parent_id = parent;
    item.name = name;
    item.kind = kind;
    auto id = core::store::insert_item(tx_->connection(), item);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }

  // The root item goes in first because the spaces row stores its id. Its name differs from
  // local_dir, and the tests look up by local_dir: "My Drive" finds the item named personal-root.
  Space add_space(const std::string& blob, const std::string& local_dir,
                  const std::string& root_name) {
    Space s;
    // Skips the leading x' and stops before the closing quote, leaving the 32 hex digits, so the
    // item and the SQL row carry the same space id.
    std::string hex = blob.substr(2, 32);
    s.space = *core::Uuid::parse(hex);
    s.root = add_item(s.space, std::nullopt, root_name, core::store::ItemKind::Folder);
    exec(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
        "VALUES (" +
        blob + ", 0, 'n', 1, " + blob + ", " + std::to_string(s.root) + ", '" + local_dir + "')");
    return s;
  }

  TempDir dir_;
  std::shared_ptr<core::store::StateDb> db_;
  std::optional<core::store::Tx> tx_;
  Space personal_;
  Space team_;
  std::int64_t docs_ = 0;
  std::int64_t report_ = 0;
  std::int64_t plan_ = 0;
};

TEST_F(FindItemTest, WalksFromTheSpaceRootByName) {
  const std::int64_t personal_root = personal_.root;
  const std::int64_t team_root = team_.root;
  struct Case {
    std::string relative;
    std::optional<std::int64_t> id;  // none: not known
  };
  // A path must begin with the whole local_dir of a space, which may span components: Team/X is
  // found, but Team alone is not. My Drive2 is not taken for My Drive, ".." is not followed even
  // where the result would exist, and New has no root item to start from.
  const Case cases[] = {
      {"My Drive", personal_root},
      {"My Drive/docs", docs_},
      {"My Drive/docs/report.txt", report_},
      {"My Drive/docs/REPORT.txt", std::nullopt},  // bytes compared
      {"My Drive/docs/missing", std::nullopt},
      {"My Drive/docs/../docs", std::nullopt},
      {"Team/X/plan.md", plan_},
      {"Team/X", team_root},
      {"Team", std::nullopt},
      {"My Drive2/docs", std::nullopt},
      {"New", std::nullopt},
      {"My Drive/\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto item = find_item_at(tx_->connection(), c.relative, "ARG");
    if (c.id) {
      ASSERT_TRUE(item) << item.error();
      EXPECT_EQ(item->id, *c.id);
    } else {
      ASSERT_FALSE(item);
      // The message is the same whatever part of the path was not found, and it begins with the
      // name passed as the last argument.
      EXPECT_EQ(item.error(), "ARG is not known to the sync engine (yet)");
    }
  }
}

// Unlike the space New, whose root_item_id is unset, this one points at an item that does not
// exist. That gives an error naming the item instead of the usual message about the argument.
TEST_F(FindItemTest, AMissingRootItemIsNotFound) {
  exec("UPDATE spaces SET root_item_id = 999 WHERE local_dir = 'Team/X'");
  auto item = find_item_at(tx_->connection(), "Team/X/plan.md", "ARG");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), "not found: item 999");
}

}  // namespace
}  // namespace zimbrel::client
