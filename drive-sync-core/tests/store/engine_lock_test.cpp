#include "store/engine_lock.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "engine_lock_child.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

using testing::LockChild;
using testing::sqlite3_shell;

std::optional<EngineLock> take(const std::filesystem::path& folder) {
  auto lock = take_engine_lock(folder);
  if (!lock) {
    ADD_FAILURE() << lock.error().text();
    return std::nullopt;
  }
  return std::move(*lock);
}

TEST(EngineLock, AnotherProcessHoldingItMeansNothingAtOnce) {
  zimbrel::testing::TempDir dir;
  LockChild holder(dir.path());
  ASSERT_EQ(holder.answer(), "held");
  EXPECT_FALSE(take(dir.path()));
  EXPECT_FALSE(take(dir.path()));

  holder.release();
  EXPECT_TRUE(take(dir.path()));
}

TEST(EngineLock, WhileThisProcessHoldsItOthersGetNothing) {
  zimbrel::testing::TempDir dir;
  auto lock = take(dir.path());
  ASSERT_TRUE(lock);
  {
    LockChild other(dir.path());
    EXPECT_EQ(other.answer(), "none");
  }
  lock.reset();
  LockChild next(dir.path());
  EXPECT_EQ(next.answer(), "held");
}

// A second attempt inside the holding process fails and closes its own connection to the file;
// that close must not drop the process's file lock (SQLite defers it while another connection
// of the process holds a lock), so other processes still see the lock.
TEST(EngineLock, AFailedSecondAttemptInTheHolderKeepsTheLock) {
  zimbrel::testing::TempDir dir;
  auto shared = std::make_shared<EngineLock>(std::move(*take(dir.path())));
  EXPECT_FALSE(take(dir.path()));
  EXPECT_FALSE(take(dir.path()));
  LockChild other(dir.path());
  EXPECT_EQ(other.answer(), "none");
}

TEST(EngineLock, TheHeldTableStaysEmpty) {
  zimbrel::testing::TempDir dir;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(take(dir.path()));
  }
  EXPECT_EQ(sqlite3_shell(dir / "engine.lock",
                          "SELECT sql FROM sqlite_schema; SELECT count(*) FROM held;"),
            "CREATE TABLE held (pid INTEGER)\n0");
}

// The file name is handed to SQLite as a URI: no character of the folder's name may be read as
// URI syntax (a query, a fragment, an escape).
TEST(EngineLock, FolderNamesWithUriCharactersAreTakenLiterally) {
  zimbrel::testing::TempDir dir;
  const auto folder = dir / "a?mode=ro#b%41 c";
  std::filesystem::create_directory(folder);
  auto lock = take(folder);
  EXPECT_TRUE(lock);
  EXPECT_TRUE(std::filesystem::exists(folder / "engine.lock"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  LockChild other(folder);
  EXPECT_EQ(other.answer(), "none");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Nobody else may open the lock, whatever the umask: it is made 0600 (a loose one is tightened),
// and never through a link, which leaves the file it leads to as it was.
TEST(EngineLock, ItIsPrivateWhateverTheUmaskAndNeverChangedThroughALink) {
  zimbrel::testing::TempDir dir;
  const mode_t old_umask = ::umask(0);
  for (const auto* folder : {"fresh", "loose", "link"})
    std::filesystem::create_directory(dir / folder);
  std::ofstream(dir / "loose" / "engine.lock").close();
  ASSERT_EQ(::chmod((dir / "loose" / "engine.lock").c_str(), 0666), 0);
  std::ofstream(dir / "elsewhere").close();
  ASSERT_EQ(::chmod((dir / "elsewhere").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link" / "engine.lock");
  for (const auto* folder : {"fresh", "loose", "link"}) {
    SCOPED_TRACE(folder);
    auto lock = take(dir / folder);
    EXPECT_TRUE(lock);
  }
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir / "fresh" / "engine.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "loose" / "engine.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0644u);
}

TEST(EngineLock, FailuresOtherThanBusyAreErrors) {
  zimbrel::testing::TempDir dir;
  std::filesystem::create_directory(dir / "garbage");
  std::ofstream(dir / "garbage" / "engine.lock") << std::string(4096, 'x');
  struct Case {
    const char* name;
    std::filesystem::path folder;
    int code;
  } cases[] = {
      {"missing folder", dir / "missing", SQLITE_CANTOPEN},
      {"not a database", dir / "garbage", SQLITE_NOTADB},
      {"nul byte", dir.path().native() + std::string("/a\0b", 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = take_engine_lock(c.folder);
    ASSERT_FALSE(lock);
    ASSERT_EQ(lock.error().kind(), CoreError::Kind::Database);
    EXPECT_EQ(lock.error().db_error()->code, c.code);
  }
}

}  // namespace
}  // namespace zimbrel::core::store
