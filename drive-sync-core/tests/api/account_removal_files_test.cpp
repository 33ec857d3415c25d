// The file walks of an account removal on their own: modes made writable without following any
// link, and which synced files may go.
#include "api/account_removal_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>

#include "account_removal_fixture.hpp"
#include "local/placeholder.hpp"
#include "store/state_db.hpp"
#include "temp_dir.hpp"

namespace zimbrel::testing {
namespace {

namespace removal = core::api::account_removal;
using core::store::ItemRow;
using core::store::LocalState;

// A file holding "x" with `mode`.
void make_file(const std::filesystem::path& path, mode_t mode) {
  write_file(path, "x", std::nullopt, mode);
}

TEST(AccountRemovalFiles, ReadOnlyFilesAndAllFoldersBecomeWritable) {
  TempDir dir;
  const std::filesystem::path root = dir / "root";
  struct Case {
    std::string path;
    mode_t before;
    mode_t after;
    bool folder = false;
  };
  const Case cases[] = {
      // Writable for their user; nobody else gains what they could not do before.
      {"space/a-0444", 0444, 0644},    {"space/a-0555", 0555, 0755},
      {"space/a-0000", 0000, 0000},    {"space/a-0400", 0400, 0600},
      {"space/a-0640", 0640, 0640},    {"space/a-0755", 0755, 0755},
      {"space/a-0200", 0200, 0200},    {"space/sub/b-0004", 0004, 0604},
      {"space/sub", 0500, 0700, true}, {"space/zero", 0000, 0700, true},
      {"space", 0555, 0755, true},
  };
  for (const Case& c : cases) {
    if (!c.folder) make_file(root / c.path, c.before);
  }
  std::filesystem::create_directories(root / "space" / "zero");
  for (const Case& c : cases) {
    if (c.folder) ::chmod((root / c.path).c_str(), c.before);
  }
  // A link to a read-only file outside: neither the link nor its target changes.
  make_file(dir / "outside" / "secret", 0444);
  std::filesystem::create_symlink(dir / "outside" / "secret", root / "space" / "link");
  std::filesystem::create_symlink(dir / "outside", root / "space" / "folder-link");
  ::chmod((dir / "outside").c_str(), 0500);

  removal::make_tree_writable(root, "space");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mode_of(root / c.path), c.after) << std::oct << mode_of(root / c.path);
  }
  EXPECT_EQ(mode_of(dir / "outside" / "secret"), 0444u);
  EXPECT_EQ(mode_of(dir / "outside"), 0500u);
}

// What stays is the user's plain file: the account added again over it must not take a kept
// file for one the engine made. The state attribute goes; a link's target keeps its own.
TEST(AccountRemovalFiles, FilesThatStayLoseTheirStateAttribute) {
  TempDir dir;
  const std::filesystem::path root = dir / "root";
  for (const char* path : {"space/hydrated.txt", "space/sub/deep.txt", "space/locked.txt"}) {
    make_file(root / path, 0644);
    ASSERT_TRUE(core::local::set_state_xattr(root / path, core::local::kHydratedState));
  }
  ::chmod((root / "space" / "locked.txt").c_str(), 0444);
  make_file(dir / "outside" / "target.txt", 0644);
  ASSERT_TRUE(
      core::local::set_state_xattr(dir / "outside" / "target.txt", core::local::kHydratedState));
  std::filesystem::create_symlink(dir / "outside" / "target.txt", root / "space" / "link");

  removal::make_tree_writable(root, "space");
  const auto marked = [](const std::filesystem::path& path) {
    char value[32];
    return ::lgetxattr(path.c_str(), core::local::kStateAttribute, value, sizeof value) >= 0;
  };
  for (const char* path : {"space/hydrated.txt", "space/sub/deep.txt", "space/locked.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(marked(root / path));
  }
  EXPECT_TRUE(marked(dir / "outside" / "target.txt"));
}

TEST(AccountRemovalFiles, ASpaceFolderReplacedByALinkIsLeftAlone) {
  TempDir dir;
  const std::filesystem::path root = dir / "root";
  make_file(dir / "Documents" / "doc.txt", 0444);
  std::filesystem::create_directories(dir / "Documents" / "inner");
  ::chmod((dir / "Documents" / "inner").c_str(), 0555);
  ::chmod((dir / "Documents").c_str(), 0700);
  std::filesystem::create_directories(root / "Team folders");
  std::filesystem::create_symlink(dir / "Documents", root / "Team folders" / "Design");
  // A link on the way to the space folder ends the walk as well.
  std::filesystem::create_symlink(dir / "Documents", root / "via");

  removal::make_tree_writable(root, "Team folders/Design");
  removal::make_tree_writable(root, "via/inner");
  EXPECT_EQ(mode_of(dir / "Documents"), 0700u);
  EXPECT_EQ(mode_of(dir / "Documents" / "doc.txt"), 0444u);
  EXPECT_EQ(mode_of(dir / "Documents" / "inner"), 0555u);
}

TEST(AccountRemovalFiles, TheWalkStopsBelowItsDepth) {
  TempDir dir;
  const std::filesystem::path root = dir / "root";
  // The top folder is at depth 0; its folder at depth 512 is the last one changed.
  std::filesystem::path path = root / "top";
  std::vector<std::filesystem::path> chain{path};
  for (int depth = 1; depth <= 514; ++depth) {
    path /= "d";
    chain.push_back(path);
  }
  std::filesystem::create_directories(path);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) ::chmod(it->c_str(), 0500);

  removal::make_tree_writable(root, "top");
  EXPECT_EQ(mode_of(chain[0]), 0700u);
  EXPECT_EQ(mode_of(chain[512]), 0700u);
  EXPECT_EQ(mode_of(chain[513]), 0500u);
  EXPECT_EQ(mode_of(chain[514]), 0500u);
}

TEST(AccountRemovalFiles, OnlyFilesAsTheSyncLeftThemMayGo) {
  struct stat entry {};
  entry.st_mode = S_IFREG | 0644;
  entry.st_size = 5;
  entry.st_mtim = {1'600'000'000, 123'000};
  const std::int64_t synced = 1'600'000'000'000'123;
  struct Case {
    std::string name;
    ItemRow row;
    bool goes;
  };
  const Case cases[] = {
      {"hydrated as stored",
       {.size = 9,
        .mtime = 1,
        .local_state = LocalState::Hydrated,
        .local_size = 5,
        .local_mtime = synced},
       true},
      {"hydrated, other size",
       {.local_state = LocalState::Hydrated, .local_size = 6, .local_mtime = synced},
       false},
      {"hydrated, other time",
       {.local_state = LocalState::Hydrated, .local_size = 5, .local_mtime = synced + 1},
       false},
      {"hydrated as the server's, not as stored",
       {.size = 5, .mtime = synced, .local_state = LocalState::Hydrated},
       false},
      {"placeholder as the server's",
       {.size = 5, .mtime = synced, .local_state = LocalState::Placeholder},
       true},
      {"placeholder as stored",
       {.size = 10,
        .mtime = 1,
        .local_state = LocalState::Placeholder,
        .local_size = 5,
        .local_mtime = synced},
       true},
      {"placeholder saved over",
       {.size = 10, .mtime = synced, .local_state = LocalState::Placeholder},
       false},
      {"dirty", {.size = 5, .mtime = synced, .local_state = LocalState::Dirty}, false},
      {"uploading",
       {.local_state = LocalState::Uploading, .local_size = 5, .local_mtime = synced},
       false},
      {"conflict",
       {.local_state = LocalState::Conflict, .local_size = 5, .local_mtime = synced},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(removal::synced_and_unchanged(c.row, entry), c.goes);
  }
}

TEST(AccountRemovalFiles, PlaceholdersGoPageByPageAndNothingBehindALink) {
  TempDir dir;
  const std::filesystem::path root = dir / "root";
  auto db = core::store::open_state_db(dir / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  // More rows than one page holds, all placeholders as the sync left them; the last one's
  // name is a link to a file of the same size and time outside.
  constexpr int kFiles = 1100;
  const timespec synced[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  std::string sql =
      "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
      "VALUES (x'01000000000000000000000000000000', 0, 'Personal', 1, "
      "x'a1000000000000000000000000000000', 1, 'My files');"
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
      "(1, x'01000000000000000000000000000000', NULL, NULL, 'My files', 0, 1);";
  for (int i = 2; i <= kFiles + 1; ++i) {
    sql += fmt::format(
        "INSERT INTO items (id, space_id, parent_id, name, kind, size, mtime, local_state) "
        "VALUES ({0}, x'01000000000000000000000000000000', 1, 'f{0}', 1, 10, "
        "1600000000000000, 0);",
        i);
    const std::filesystem::path file = root / "My files" / fmt::format("f{}", i);
    if (i == kFiles + 1) {
      make_file(dir / "outside", 0644);
      std::filesystem::resize_file(dir / "outside", 10);
      ::utimensat(AT_FDCWD, (dir / "outside").c_str(), synced, 0);
      std::filesystem::create_symlink(dir / "outside", file);
      continue;
    }
    make_file(file, 0644);
    std::filesystem::resize_file(file, 10);
    ::utimensat(AT_FDCWD, file.c_str(), synced, 0);
  }
  {
    core::store::Tx tx = (*db)->lock();
    auto done = tx.execute_batch(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  ASSERT_TRUE(removal::remove_placeholder_files(**db, root));
  std::size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root / "My files")) {
    EXPECT_TRUE(entry.is_symlink()) << entry.path();
    ++left;
  }
  EXPECT_EQ(left, 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "outside"));
}

// A placeholder nothing was written into holds nothing of the user's, whatever its time: it
// goes, or the files that stay would carry its empty bytes, unmarked, as the user's own content
// (the scenario test's seed 80046: a freed file touched, then the account added again over it).
// One written into stays.
TEST(AccountRemovalFiles, APlaceholderNothingWasWrittenIntoGoesWhateverItsTime) {
  TempDir dir;
  const std::filesystem::path root = dir / "root";
  auto db = core::store::open_state_db(dir / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  {
    core::store::Tx tx = (*db)->lock();
    auto done = tx.execute_batch(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
        "VALUES (x'01000000000000000000000000000000', 0, 'Personal', 1, "
        "x'a1000000000000000000000000000000', 1, 'My files');"
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
        "(1, x'01000000000000000000000000000000', NULL, NULL, 'My files', 0, 1);"
        "INSERT INTO items (id, space_id, parent_id, name, kind, size, mtime, local_state) VALUES "
        "(2, x'01000000000000000000000000000000', 1, 'touched', 1, 1745, 1600000000000000, 0),"
        "(3, x'01000000000000000000000000000000', 1, 'written', 1, 1745, 1600000000000000, 0);");
    ASSERT_TRUE(done) << done.error().text();
  }
  // Both as the engine makes a placeholder (no data, the mark, mode 000), each with a time of
  // its own since; the second is opened and written into past its end, as a program would.
  for (const char* name : {"touched", "written"}) {
    const std::filesystem::path file = root / "My files" / name;
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream{file}; }
    std::filesystem::resize_file(file, 1745);
    ASSERT_TRUE(core::local::set_state_xattr(file, core::local::kPlaceholderState));
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);
  }
  const std::filesystem::path written = root / "My files" / "written";
  ASSERT_EQ(::chmod(written.c_str(), 0644), 0);
  {
    std::ofstream out(written, std::ios::app | std::ios::binary);
    out << "mine";
  }

  ASSERT_TRUE(removal::remove_placeholder_files(**db, root));
  EXPECT_FALSE(std::filesystem::exists(root / "My files" / "touched"));
  EXPECT_TRUE(std::filesystem::exists(written));
}

// A placeholder renamed before any scan has no row at its new name, yet holds nothing of the
// user's: the walk that leaves every other file to the user removes it, wherever it stands
// (the scenario test's seed 81093: a freed file renamed, then the account added again over it).
TEST(AccountRemovalFiles, APlaceholderUnderAnyNameGoesWhenNothingWasWrittenIntoIt) {
  TempDir dir;
  const std::filesystem::path root = dir / "root";
  struct Case {
    std::string name;
    bool marked;
    mode_t mode;
    std::string written;  // at offset 0
    bool stays;
  };
  const Case cases[] = {
      {"renamed placeholder", true, 0000, "", false},
      {"placeholder written into", true, 0000, "mine", true},
      {"placeholder made writable", true, 0644, "", true},
      {"sparse file of the user's", false, 0000, "", true},
  };
  for (const Case& c : cases) {
    const std::filesystem::path file = root / "space" / "sub" / c.name;
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream{file} << c.written; }
    std::filesystem::resize_file(file, 1745);
    if (c.marked) {
      ASSERT_TRUE(core::local::set_state_xattr(file, core::local::kPlaceholderState));
    }
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  }
  // An empty item's placeholder is all its content.
  const std::filesystem::path empty = root / "space" / "empty";
  { std::ofstream{empty}; }
  ASSERT_TRUE(core::local::set_state_xattr(empty, core::local::kPlaceholderState));

  removal::make_tree_writable(root, "space");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(root / "space" / "sub" / c.name), c.stays);
  }
  EXPECT_TRUE(std::filesystem::exists(empty));
}

}  // namespace
}  // namespace zimbrel::testing
