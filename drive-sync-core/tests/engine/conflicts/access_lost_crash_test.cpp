// A process that ends between keeping a change on disk and the COMMIT that records it: after a
// restart every change exists exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "child_engine.hpp"
#include "child_process.hpp"
#include "conflicts_fixture.hpp"
#include "engine/conflicts/access_lost.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::LocalState;

constexpr int kExitAtCommit = 77;
// Commits before the process ends: the read permission, the dropped uploads; the first page of
// the walk never commits.
constexpr int kCommitsBeforeCrash = 2;

int end_at_commit(void* seen) {
  if (++*static_cast<int*>(seen) > kCommitsBeforeCrash) std::_Exit(kExitAtCommit);
  return 0;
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

// The child, with the parent's folder as its argument: the engine of the run that ends at the
// first page's COMMIT.
TEST(AccessLostCrashChild, DISABLED_EndsAtTheFirstPageCommit) {
  const auto args = zimbrel::testing::child_args();
  ASSERT_EQ(args.size(), 1u);
  auto engine = zimbrel::testing::child_engine_record(args[0]);
  ASSERT_TRUE(engine) << engine.error().text();
  int seen = 0;
  sqlite3_commit_hook((*engine)->db->lock().connection().handle(), &end_at_commit, &seen);
  auto applied = apply_read_only_space(**engine, testing::team_space_id());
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

  auto child = zimbrel::testing::ChildProcess::disabled_test(
      "AccessLostCrashChild.DISABLED_EndsAtTheFirstPageCommit", {dir_.path().native()},
      zimbrel::testing::ChildOutput::ParentStderr);
  const auto status = child.wait();
  ASSERT_TRUE(zimbrel::testing::exited_with(status, kExitAtCommit))
      << "status " << status.value_or(-1);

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
  events::ItemChangeList changes;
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
