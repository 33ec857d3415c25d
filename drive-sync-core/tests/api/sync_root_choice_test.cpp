// Choosing a new connection's folder and writing its mode: the pure parts, on their own.
#include "api/sync_root_choice.hpp"

#include <gtest/gtest.h>

#include "api/create_connection.hpp"
#include "db_values.hpp"
#include "store/state_db.hpp"
#include "temp_dir.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;

// The key goes into the statement as it stands, so it must not contain a quote. The lock lasts
// until the return.
std::optional<std::string> root_setting_of(core::store::StateDb& db, const std::string& key) {
  core::store::Tx tx = db.lock();
  return text_of(tx.connection(), "SELECT value FROM settings WHERE key = '" + key + "'");
}

// The environment comes in as a function, so the test needs no real variables. Where both are set,
// HOME wins.
TEST(SyncRootChoice, TheHomeIsHomeElseUserProfile) {
  const api::EnvLookup both = [](std::string_view name) -> std::optional<std::string> {
    return name == "HOME" ? "/home/ann" : "/profiles/ann";
  };
  const api::EnvLookup profile = [](std::string_view name) -> std::optional<std::string> {
    if (name == "USERPROFILE") return "/profiles/ann";
    return name == "HOME" ? std::optional<std::string>("") : std::nullopt;
  };
  // With neither variable there is no fallback folder: the caller gets an error asking for an
  // explicit root.
  const api::EnvLookup none = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(api::default_sync_root(both, "Ann"), "/home/ann/zimbrel Drive - Ann");
  EXPECT_EQ(api::default_sync_root(profile, "Ann"), "/profiles/ann/zimbrel Drive - Ann");
  auto missing = api::default_sync_root(none, "Ann");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "invalid input: no home directory; pass an explicit sync root");
}

// Doubled slashes, "." and a trailing slash do not matter, but letter case does. ".." is not
// folded, since behind a symlink "/a/c/.." need not be "/a".
TEST(SyncRootChoice, FolderPathsCompareByTheirComponents) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/", true},   {"/a/b", "/a//b", true},      {"/a/b", "/a/./b/.", true},
      {"/a/b", "/a/B", false},   {"/a/b", "/a/c/../b", false}, {"/a/b", "a/b", false},
      {"/a/b", "/a/b/c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(api::same_folder_path(c.a, c.b), c.same);
  }
  // Only joins the two paths and keeps the "."; an absolute path ignores the base.
  EXPECT_EQ(api::absolute_lexically(".", "/work/x"), "/work/x/.");
  EXPECT_EQ(api::absolute_lexically("/r", "/work/x"), "/r");
}

// Compares whole components, in both directions: "/d/AB" begins with the text "/d/A" but lies
// beside it.
TEST(SyncRootChoice, FoldersOverlapWhenOneIsOrHoldsTheOther) {
  struct Case {
    std::string a, b;
    bool overlap;
  } cases[] = {
      {"/d/A", "/d/A", true},   {"/d/A", "/d/A/M", true}, {"/d/A/M", "/d/A", true},
      {"/d/A", "/d/AB", false}, {"/d/A", "/d/B", false},  {"/", "/d/A", true},
      {"/d/A/", "/d/A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(api::folders_overlap(c.a, c.b), c.overlap);
  }
}

// Every name of a folder resolves to the same path; a folder not made yet resolves below its
// nearest existing ancestor.
TEST(SyncRootChoice, AFolderResolvesToOnePathWhateverItsName) {
  TempDir dir;
  // Made canonical first, because the temporary directory may itself be reached through a symlink,
  // and the resolved paths would then not match.
  const std::filesystem::path real = std::filesystem::canonical(dir.path()) / "drive" / "A";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir / "link");
  // The link is followed before ".." applies: "link/../A" goes to drive/A and up to drive, then
  // down to A again. Taken as text it would be A directly in the temporary directory. Below the
  // link, "new" does not exist, so "new/.." simply cancels out.
  struct Case {
    std::filesystem::path given;
    // Matters only for the last two cases, whose given path is relative.
    std::filesystem::path cwd;
    std::filesystem::path resolved;
  } cases[] = {
      {real, "/", real},
      {dir / "drive" / ".." / "drive" / "A", "/", real},
      {dir / "link", "/", real},
      {dir / "link" / ".." / "A", "/", real},
      {dir / "link" / "new" / "deeper", "/", real / "new" / "deeper"},
      {dir / "link" / "new" / ".." / "other", "/", real / "other"},
      {"A", real.parent_path(), real},
      {"./link/x", dir.path(), real / "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.string());
    EXPECT_EQ(api::resolved_folder(c.given, c.cwd), c.resolved);
  }
}

TEST(ModeSetting, IsWrittenOutsideATransaction) {
  TempDir dir;
  auto db = core::store::open_state_db(dir / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(api::write_mode_setting(**db, true));
  EXPECT_EQ(root_setting_of(**db, "mode"), "save_space");
  // The second write replaces the first, so the setting can be switched back.
  ASSERT_TRUE(api::write_mode_setting(**db, false));
  EXPECT_EQ(root_setting_of(**db, "mode"), "all_local");
  // Neither write may leave a transaction open on the connection.
  core::store::Tx tx = (*db)->lock();
  EXPECT_FALSE(tx.in_transaction());
}

}  // namespace
}  // namespace zimbrel::testing
