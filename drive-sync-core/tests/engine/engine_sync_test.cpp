// A whole engine with its real actions against the test drive server: a server file arrives,
// then an exclusion of its folder frees it again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "whole_engine_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

// Runs a whole engine against the test drive server and compares the result on disk with the
// engine's database. A test builds the server side first, then calls start_engine(), then changes
// the server, the local files or the settings and ticks until a condition holds. The helpers read
// the two sides separately, the tree under sync_root_ and the items and eviction_leases tables, so
// a wait can ask for both. A test that needs its own umask puts a new adapter in shared() before
// the start.
class EngineSyncTest : public testing::PersonalSpaceTest {
 protected:
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the entry itself, not at the target of a link. A failed call gives 07777,
    // which matches none of the modes expected here, so a missing file fails the comparison.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  }
  std::filesystem::path file() const { return sync_root_ / "Mijn bestanden" / "Docs" / "r.txt"; }
  static std::string text_of(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty text, so a wait for some content just stays
    // false until the file is there.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string content() const { return text_of(file()); }
  bool placeholder() const {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file(), ec);
    // A missing file is not a placeholder: without an error its status carries perms::unknown, not
    // perms::none.
    return !ec && status.permissions() == std::filesystem::perms::none;
  }
  std::int64_t leases() {
    // Counts the leases of the whole table, not just those of r.txt.
    return zimbrel::testing::int_value(*shared().db, "SELECT count(*) FROM eviction_leases");
  }
  std::int64_t local_state() {
    // Finds the row by name alone, so a test using this may have just one item called r.txt.
    return zimbrel::testing::int_value(*shared().db,
                                       "SELECT local_state FROM items WHERE name = 'r.txt'");
  }
};

TEST_F(EngineSyncTest, AServerFileArrivesAndAnExclusionFreesIt) {
  const auto space = server_.space(user_.personal_space_id);
  ASSERT_TRUE(space);
  const auto docs = server_.create_folder(space->root_node_id, "Docs");
  server_.create_file(docs.id, "r.txt", "quarterly numbers");
  start_engine();
  // Waits for the bytes and the row together: here local_state is 1 for a file with its content
  // and 0 for a placeholder.
  ASSERT_TRUE(ticking_until([&] { return content() == "quarterly numbers" && local_state() == 1; }))
      << "the file did not arrive";

  // Another process excludes the folder and asks for a reload.
  ASSERT_TRUE(exclude_in_save_space("Mijn bestanden/Docs"));
  // The lease has to be gone too, otherwise the queue counts below could be read in the middle of
  // the free.
  ASSERT_TRUE(ticking_until([&] { return placeholder() && local_state() == 0 && leases() == 0; }))
      << "the file was not freed";
  store::Tx tx = shared().db->lock();
  EXPECT_EQ(zimbrel::testing::int_of(tx.connection(), "SELECT count(*) FROM queue_dehydrate"), 0);
  // A download row left here would mean that the freed file had been asked for again.
  EXPECT_EQ(zimbrel::testing::int_of(tx.connection(), "SELECT count(*) FROM queue_download"), 0);
}

// The parameter is the umask given to the adapter; the process's own umask is left alone.
class DownloadModesTest : public EngineSyncTest, public ::testing::WithParamInterface<mode_t> {};

// What arrives gets the usual modes under the umask the engine was given (also a file that
// arrives empty and gets its content later), and a file the user made private stays private
// when another device edits it.
TEST_P(DownloadModesTest, DownloadsKeepThePrivacyOfTheUmaskAndOfTheUsersOwnModes) {
  const auto space = server_.space(user_.personal_space_id);
  ASSERT_TRUE(space);
  const auto docs = server_.create_folder(space->root_node_id, "Docs");
  const auto report = server_.create_file(docs.id, "r.txt", "quarterly numbers");
  const auto notes = server_.create_file(docs.id, "notes.txt", "first");
  const auto later = server_.create_file(docs.id, "later.txt", "");
  const mode_t umask = GetParam();
  auto adapter = local::open_plain_adapter(sync_root_, umask);
  ASSERT_TRUE(adapter) << adapter.error().text();
  // Must come before start_engine(), so that the first downloads and folders are already made
  // under this umask.
  shared().adapter = *adapter;
  start_engine();
  const std::filesystem::path private_file = sync_root_ / "Mijn bestanden" / "Docs" / "notes.txt";
  const std::filesystem::path later_file = sync_root_ / "Mijn bestanden" / "Docs" / "later.txt";
  ASSERT_TRUE(ticking_until([&] { return content() == "quarterly numbers" && local_state() == 1; }))
      << "the file did not arrive";
  // later.txt is empty at this point, so its text cannot show that it arrived; its existence does.
  ASSERT_TRUE(ticking_until(
      [&] { return text_of(private_file) == "first" && std::filesystem::exists(later_file); }));
  // With umask 022 this is 0644 and with 077 it is 0600.
  EXPECT_EQ(mode_of(file()), 0666 & ~umask);
  EXPECT_EQ(mode_of(later_file), 0666 & ~umask);
  // Folders start from 0777, which gives 0755 under 022 and 0700 under 077.
  EXPECT_EQ(mode_of(file().parent_path()), 0777 & ~umask);

  // Under 022 a new file would be 0644, so that run tells a kept mode from a fresh one; under 077
  // both are 0600.
  ASSERT_EQ(::chmod(private_file.c_str(), 0600), 0);
  server_.update_file(notes.id, "second, from another device");
  server_.update_file(report.id, "new numbers");
  server_.update_file(later.id, "written on another device");
  ASSERT_TRUE(ticking_until([&] {
    return text_of(private_file) == "second, from another device" && content() == "new numbers" &&
           text_of(later_file) == "written on another device";
  })) << "the edits did not arrive";
  EXPECT_EQ(mode_of(private_file), 0600u);
  EXPECT_EQ(mode_of(file()), 0666 & ~umask);
  // The content came in a second download over an existing empty file, and that must not change
  // the mode either.
  EXPECT_EQ(mode_of(later_file), 0666 & ~umask);
}

// Both sides edited a file the user made private: the user's version becomes the conflict copy
// and the other device's takes the name, and both keep the privacy the user gave the file.
TEST_P(DownloadModesTest, BothVersionsOfAPrivateFileInAConflictStayPrivate) {
  namespace ds = zimbrel::testing::drive_server;
  const auto space = server_.space(user_.personal_space_id);
  ASSERT_TRUE(space);
  const auto docs = server_.create_folder(space->root_node_id, "Docs");
  const auto plan = server_.create_file(docs.id, "plan.txt", "first plan");
  auto adapter = local::open_plain_adapter(sync_root_, GetParam());
  ASSERT_TRUE(adapter) << adapter.error().text();
  shared().adapter = *adapter;
  start_engine();
  const std::filesystem::path folder = sync_root_ / "Mijn bestanden" / "Docs";
  ASSERT_TRUE(ticking_until([&] { return text_of(folder / "plan.txt") == "first plan"; }));

  ASSERT_EQ(::chmod((folder / "plan.txt").c_str(), 0600), 0);
  // Holds the engine's commit at the server, which leaves room for the other device's edit while
  // the local upload is under way.
  const int commits =
      server_.add_fault({.method = "POST", .path = "/nodes/*/commit", .fault = ds::Fault::held()});
  // Truncating an existing file keeps its 0600, and the temporary stream is closed at the end of
  // the statement, so the full text is on disk before the next tick.
  std::ofstream(folder / "plan.txt", std::ios::binary | std::ios::trunc) << "my own plan";
  // The order matters: once the commit is held, the upload is already based on "first plan". The
  // other device's version then lands first, and the released commit meets a newer one.
  ASSERT_TRUE(ticking_until([&] { return server_.fault_hits(commits) == 1; })) << dump();
  server_.update_file(plan.id, "their plan", {.device_id = other_.id});
  server_.release_fault(commits);

  std::filesystem::path copy;
  ASSERT_TRUE(ticking_until([&] {
    // The rest of the copy's name is not fixed, so it is searched for by its prefix on each try;
    // copy stays empty until there is a match.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().native().starts_with("plan (conflict from ")) copy = entry;
    }
    return !copy.empty() && text_of(copy) == "my own plan" &&
           text_of(folder / "plan.txt") == "their plan";
  })) << "no conflict copy beside the other device's version"
      << dump();
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(mode_of(folder / "plan.txt"), 0600u);
}

// A file the user gave a mode of their own, freed to a placeholder (000) and brought back, gets
// that mode again, not the one of a new file.
TEST_P(DownloadModesTest, AFreedFileBroughtBackGetsTheModeItHad) {
  const auto space = server_.space(user_.personal_space_id);
  ASSERT_TRUE(space);
  const auto docs = server_.create_folder(space->root_node_id, "Docs");
  server_.create_file(docs.id, "r.txt", "quarterly numbers");
  auto adapter = local::open_plain_adapter(sync_root_, GetParam());
  ASSERT_TRUE(adapter) << adapter.error().text();
  shared().adapter = *adapter;
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content() == "quarterly numbers" && local_state() == 1; }))
      << "the file did not arrive";
  // 0640 is neither 0644 nor 0600, the new-file modes under the two umasks, so the last check can
  // tell a restored mode from a fresh one in both runs.
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);

  ASSERT_TRUE(exclude_in_save_space("Mijn bestanden/Docs"));
  ASSERT_TRUE(ticking_until([&] { return placeholder() && local_state() == 0 && leases() == 0; }))
      << "the file was not freed";
  // Undoes the exclusion through a second connection in one batch: the exclusions go, the mode
  // becomes all_local, the folder generation is set to 2 and a command row is added.
  auto back = other_conn().execute_batch(
      "DELETE FROM exclusions;"
      "INSERT OR REPLACE INTO settings (key, value) VALUES ('mode', 'all_local'),"
      "('exclusions.folder_generation', '2');"
      "INSERT INTO commands (kind, arg) VALUES (2, NULL)");
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(ticking_until([&] { return content() == "quarterly numbers" && local_state() == 1; }))
      << "the file did not come back" << dump();
  EXPECT_EQ(mode_of(file()), 0640u);
}

INSTANTIATE_TEST_SUITE_P(Umask, DownloadModesTest, ::testing::Values(mode_t{022}, mode_t{077}),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           // Three octal digits keep the leading zero, so 022 gives the test name
                           // Umask022 and 077 gives Umask077.
                           return fmt::format("Umask{:03o}", info.param);
                         });

}  // namespace
}  // namespace zimbrel::core::engine
