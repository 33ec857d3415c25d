// A process that ends between keeping a change on disk and the COMMIT that records it: after a
// restart every change exists exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "conflicts_fixture.hpp"
#include "engine/access_lost.hpp"
#include "local/plain_folder_adapter.hpp"

extern char** environ;

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::LocalState;

// The folder of the crashing run, handed to the child test below.
constexpr const char* kCrashDirVariable = "ZIMBREL_TEST_ACCESS_LOST_CRASH_DIR";
constexpr int kExitAtCommit = 77;
// Commits before the process ends: the read permission, the dropped uploads; the first page of
// the walk never commits.
constexpr int kCommitsBeforeCrash = 2;

int end_at_commit(void* seen) {
  if (++*static_cast<int*>(seen) > kCommitsBeforeCrash) std::_Exit(kExitAtCommit);
  return 0;
}

// Runs this test binary again with only `test` (a disabled one) and `dir` in the environment's
// kCrashDirVariable; its wait status.
int run_child(const std::string& test, const std::filesystem::path& dir) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(fmt::format("{}={}", kCrashDirVariable, dir.native()));
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  // Its report goes to standard error, apart from this test's own.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// The regular files below `dir`, the engine's own folder left out.
int files_below(const std::filesystem::path& dir) {
  int n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".zimbrel") it.disable_recursion_pending();
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// How many regular files below `dir` hold each of the kept changes' contents.
std::map<std::string, int> changes_below(const std::filesystem::path& dir) {
  std::map<std::string, int> out{{"edited", 0}, {"new", 0}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (out.contains(content)) ++out[content];
  }
  return out;
}

class AccessLostCrash : public testing::ConflictsTest,
                        public ::testing::WithParamInterface<const char*> {};

// The child: the engine of the run that ends at the first page's COMMIT.
TEST(AccessLostCrashChild, DISABLED_EndsAtTheFirstPageCommit) {
  const char* dir = std::getenv(kCrashDirVariable);
  ASSERT_NE(dir, nullptr);
  auto db = store::open_state_db(std::filesystem::path(dir) / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  api::EngineShared engine;
  engine.sync_root = std::filesystem::path(dir) / "root";
  engine.saved_changes_dir = engine.sync_root / "Saved changes";
  engine.device_name = "laptop";
  engine.db = *db;
  auto adapter = local::open_plain_adapter(engine.sync_root);
  ASSERT_TRUE(adapter) << adapter.error().text();
  engine.adapter = *adapter;
  engine.events = std::make_shared<api::EventSinkHolder>();
  int seen = 0;
  sqlite3_commit_hook((*db)->lock().connection().handle(), &end_at_commit, &seen);
  auto applied = apply_read_only_space(engine, testing::team_space_id());
  ADD_FAILURE() << "the run was not ended at its commit: "
                << (applied ? "done" : applied.error().text());
}

TEST_P(AccessLostCrash, EveryKeptChangeExistsOnceAfterARestart) {
  add_spaces(GetParam());
  exec(fmt::format("UPDATE spaces SET permission = 1 WHERE id = {}", testing::kTeamBlob));
  add_item(10, testing::kTeamBlob, 0, 2, "New", ItemKind::Folder, LocalState::Hydrated);
  add_item(11, testing::kTeamBlob, 0, 10, "a.txt", ItemKind::File, LocalState::Dirty, 3);
  add_item(12, testing::kTeamBlob, 0x12, 2, "plan.txt", ItemKind::File, LocalState::Dirty, 7);
  exec(
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES "
      "(12, 1, x'02000000000000000000000000000000', x'01', 0)");
  write("Team folders/Design/New/a.txt", "new");
  write("Team folders/Design/plan.txt", "edited");
  unlock();

  const int status =
      run_child("AccessLostCrashChild.DISABLED_EndsAtTheFirstPageCommit", dir_.path());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitAtCommit) << "status " << status;

  reopen();
  plain_adapter_ = true;
  // The commits before the crash hold; the page's rows do not, its moves on disk do.
  EXPECT_EQ(
      int_value(fmt::format("SELECT permission FROM spaces WHERE id = {}", testing::kTeamBlob)), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  EXPECT_EQ(text_value("SELECT group_concat(id || ':' || local_state, '|') FROM "
                       "(SELECT * FROM items WHERE id >= 10 ORDER BY id)"),
            "10:1|11:2|12:2");
  EXPECT_EQ(changes_below(root_), (std::map<std::string, int>{{"edited", 1}, {"new", 1}}));
  // The ended run had put the placeholder of plan.txt in place already.
  EXPECT_EQ(files_below(root_), 3);

  // The restarted engine finishes the work without copying anything twice.
  unlock();
  api::ItemChangeList changes;
  auto lost = handle_access_lost(engine(), testing::team_space_id(), false, changes);
  ASSERT_TRUE(lost) << lost.error().text();
  EXPECT_EQ(changes_below(root_), (std::map<std::string, int>{{"edited", 1}, {"new", 1}}));
  EXPECT_EQ(text_value("SELECT group_concat(id || ':' || local_state, '|') FROM "
                       "(SELECT * FROM items WHERE id >= 10 ORDER BY id)"),
            "12:0");
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download WHERE item_id = 12"), 1);
  EXPECT_EQ(std::filesystem::file_size(root_ / "Team folders/Design/plan.txt"), 7u);
  // That placeholder was not taken for a local version: no copy of it was kept.
  EXPECT_EQ(files_below(root_), 3);
}

// With a personal space the changes went to its Conflicts folder, else to saved changes.
INSTANTIATE_TEST_SUITE_P(KeptIn, AccessLostCrash, ::testing::Values("0, 1, 0", ""));

}  // namespace
}  // namespace zimbrel::core::engine
