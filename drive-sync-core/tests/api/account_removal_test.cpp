// Removing an account: which files stay on disk, with and without keep_files, and what goes
// with a connection whose files were all synced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account_removal_fixture.hpp"
#include "child_process.hpp"
#include "db_values.hpp"
#include "engine/engine.hpp"
#include "store/engine_lock.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;

// Rows of the files table below (personal space, parent 1).
constexpr std::string_view kFileRows =
    "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, local_state, "
    "local_size, local_mtime) VALUES "
    "(2, x'01000000000000000000000000000000', x'b2000000000000000000000000000000', 1, "
    "'placeholder.bin', 1, 10, 1600000000123000, 0, NULL, NULL),"
    "(3, x'01000000000000000000000000000000', x'b3000000000000000000000000000000', 1, "
    "'hydrated.txt', 1, 5, 1, 1, 5, 1600000000123000),"
    "(4, x'01000000000000000000000000000000', x'b4000000000000000000000000000000', 1, 'dirty.txt', "
    "1, 5, 1, 2, 5, 1600000000123000),"
    "(5, x'01000000000000000000000000000000', x'b5000000000000000000000000000000', 1, "
    "'edited.txt', 1, 5, 1, 1, 5, 1600000000123000),"
    "(6, x'01000000000000000000000000000000', x'b6000000000000000000000000000000', 1, "
    "'replaced.bin', 1, 10, 1600000000123000, 0, NULL, NULL),"
    "(7, x'01000000000000000000000000000000', x'b7000000000000000000000000000000', 1, 'empty.bin', "
    "1, 0, 1600000000123000, 0, NULL, NULL),"
    "(8, x'01000000000000000000000000000000', x'b8000000000000000000000000000000', 1, 'ro', 0, 0, "
    "0, 1, NULL, NULL),"
    "(9, x'01000000000000000000000000000000', x'b9000000000000000000000000000000', 8, "
    "'ro-file.txt', 1, 5, 1, 1, 5, 1600000000123000),"
    "(10, x'01000000000000000000000000000000', x'ba000000000000000000000000000000', 1, 'linked', "
    "0, 0, 0, 1, NULL, NULL),"
    "(11, x'01000000000000000000000000000000', x'bb000000000000000000000000000000', 10, 'p.bin', "
    "1, 10, 1600000000123000, 0, NULL, NULL),"
    "(12, x'01000000000000000000000000000000', x'bc000000000000000000000000000000', 1, "
    "'uploading.txt', 1, 5, 1, 3, 5, 1600000000123000);";

// Runs the same tree through remove_account twice, with a connection of its own for each round,
// and checks what is left against one table. With keep_files, the placeholder with missing bytes
// and ".zimbrel" are the entries that go; without it, files that match their rows go too, and
// those with changes the server may not have stay.
TEST_F(AccountRemovalTest, FilesGoOrStayByWhatTheirChangesNeed) {
  struct Entry {
    std::string path;      // below the sync root, or "outside/..." below the test folder
    bool without_keep;     // present after a removal without keep_files
    bool with_keep;        // present after one with keep_files
    // Since 0 means that no mode is checked, the real 0000 expected of mode-0000 can't be checked
    // through this field and has a check of its own after the loop.
    mode_t kept_mode = 0;  // its mode after keep_files, when not 0
  };
  const Entry entries[] = {
      {"My files/placeholder.bin", false, false},
      {"My files/hydrated.txt", false, true, 0644},
      {"My files/dirty.txt", true, true},
      {"My files/uploading.txt", true, true},
      {"My files/edited.txt", true, true},
      {"My files/new.txt", true, true},
      {"My files/.DS_Store", false, true},
      {"My files/sub/~$report.docx", false, true},
      {"My files/replaced.bin", true, true},
      {"My files/empty.bin", false, true},
      {"My files/ro", false, true, 0755},
      {"My files/ro/ro-file.txt", false, true, 0644},
      {"My files/mode-0000", true, true, 0000},
      {"My files/mode-0444", true, true, 0644},
      {"My files/mode-0555", true, true, 0755},
      {"My files/out-link", true, true},
      {"My files/linked", true, true},
      {"Team folders/Design", true, true},
      {"Team folders", true, true},
      {".zimbrel", false, false},
      {"", true, true},  // the root: it holds a file of the user
      {"notes.txt", true, true},
      // Behind links: never touched.
      {"outside/secret.txt", true, true, 0444},
      {"outside2/p.bin", true, true},
      {"Documents/doc.txt", true, true, 0444},
      {"Documents/locked", true, true, 0555},
  };
  // Names below "My files", in sorted order: preserved() sorts whole messages, and these differ
  // first in the name. Links and notes.txt stay as well but give no message.
  const std::vector<std::string> problems = {"dirty.txt",    "edited.txt",   "mode-0000",
                                             "mode-0444",    "mode-0555",    "new.txt",
                                             "replaced.bin", "uploading.txt"};

  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_files" : "without keep_files");
    const core::ConnectionId id = add_with_spaces(keep ? 0x22 : 0x11, std::string(kFileRows));
    const std::filesystem::path root = sync_root(id);
    // A folder per round for the link targets: they outlive the removal, so the second round would
    // otherwise find those of the first.
    const std::filesystem::path outside = dir_ / (keep ? "keep" : "drop");
    const std::filesystem::path mine = root / "My files";
    // Its 10 bytes and its time equal row 2, so it counts as an untouched placeholder. The row of
    // replaced.bin has the same values, but that file has 3 bytes.
    write_placeholder(mine / "placeholder.bin", 10);
    write_file(mine / "hydrated.txt", "hello");
    // This file and uploading.txt have the 5 bytes and the time of their rows, like hydrated.txt.
    // Just local_state, 2 and 3 instead of 1, tells that they must stay.
    write_file(mine / "dirty.txt", "dirty");
    write_file(mine / "uploading.txt", "going");
    // The row equals that of hydrated.txt and write_file sets the synced time, so the size on
    // disk, 8 against 5, is the one sign of the edit.
    write_file(mine / "edited.txt", "edited!!");  // not scanned yet: 8 bytes
    // Neither this file nor the two after it have a row in items, yet this one stays and those go
    // without keep_files: a missing row alone does not decide.
    write_file(mine / "new.txt", "new");
    write_file(mine / ".DS_Store", "junk");
    write_file(mine / "sub" / "~$report.docx", "junk");
    // With nullopt the file keeps the time of this write, so both time and size differ from the
    // row.
    write_file(mine / "replaced.bin", "abc", std::nullopt);  // saved over a placeholder
    // A placeholder of size 0 lacks no bytes, which is why keep_files leaves it although its
    // local_state is 0, as for placeholder.bin.
    write_file(mine / "empty.bin", "");
    // The file must be written before its folder loses the write permission below. Without
    // keep_files the removal has to get past both modes; with it they gain the owner's write bit,
    // 0444 to 0644 and 0555 to 0755.
    write_file(mine / "ro" / "ro-file.txt", "hello", kSynced, 0444);
    ::chmod((mine / "ro").c_str(), 0555);
    // No rows for these three, so each counts as never uploaded. With keep_files the two readable
    // ones become writable for the owner, while 0000 stays as it is.
    write_file(mine / "mode-0000", "a", kSynced, 0000);
    write_file(mine / "mode-0444", "a", kSynced, 0444);
    write_file(mine / "mode-0555", "a", kSynced, 0555);
    write_file(outside / "outside" / "secret.txt", "secret", kSynced, 0444);
    std::filesystem::create_symlink(outside / "outside", mine / "out-link");
    // A placeholder's folder replaced by a link: its twin outside must stay.
    write_placeholder(outside / "outside2" / "p.bin", 10);
    // Row 11 describes p.bin below "linked" with the size and time of the file behind this link,
    // so a removal that followed the link would take it for an untouched placeholder and delete
    // it.
    std::filesystem::create_symlink(outside / "outside2", mine / "linked");
    // The team space's folder replaced by a link to the user's documents.
    write_file(outside / "Documents" / "doc.txt", "mine", kSynced, 0444);
    std::filesystem::create_directories(outside / "Documents" / "locked");
    ::chmod((outside / "Documents" / "locked").c_str(), 0555);
    std::filesystem::create_directories(root / "Team folders");
    // Item 100 now leads to a link. The link stays, and with it the "Team folders" folder that
    // holds it.
    std::filesystem::create_symlink(outside / "Documents", root / "Team folders" / "Design");
    write_file(root / "notes.txt", "the user's own");

    // Drops the problems reported so far, so that preserved() gives those of this round alone.
    sink_->clear();
    open_account_api();
    auto removed = api_->remove_account(id, keep);
    ASSERT_TRUE(removed) << removed.error().text();

    for (const Entry& e : entries) {
      SCOPED_TRACE(e.path);
      const bool behind_link = e.path.starts_with("outside") || e.path.starts_with("Documents");
      const std::filesystem::path path = behind_link ? outside / e.path : root / e.path;
      const bool expected = keep ? e.with_keep : e.without_keep;
      EXPECT_EQ(present(path), expected);
      // Inside the root, kept_mode describes the result of keep_files. Behind links it holds in
      // both rounds, because a chmod that went through a link would show there.
      if (expected && e.kept_mode != 0 && (keep || behind_link)) {
        EXPECT_EQ(mode_of(path), e.kept_mode) << std::oct << mode_of(path);
      }
    }
    // Links the user made stay as links, with or without keep_files.
    EXPECT_TRUE(std::filesystem::is_symlink(mine / "out-link"));
    // present() uses lstat and is true for a real folder too, so it can't tell that the link
    // itself is still there.
    EXPECT_TRUE(std::filesystem::is_symlink(root / "Team folders" / "Design"));
    if (keep) {
      EXPECT_EQ(mode_of(mine / "mode-0000"), 0000u);
      EXPECT_TRUE(preserved().empty());
    } else {
      // The whole list is compared, so a message too many fails the test just like a missing one.
      std::vector<std::string> expected;
      for (const std::string& name : problems) {
        expected.push_back(
            fmt::format("kept {}: its changes were never uploaded", (mine / name).string()));
      }
      EXPECT_EQ(preserved(), expected);
    }
    // The state folder, the session and the token go in both rounds: keep_files is about the sync
    // root alone.
    EXPECT_FALSE(present(connection_folder(id)));
    EXPECT_FALSE(api_->get_session(id));
    EXPECT_FALSE(stored_token(id));
    // The next round opens a new CoreApi on the same home, so this one has to end first.
    api_->shutdown_all_sessions();
    api_.reset();
  }
}

// Both files match their rows in size and time, so nothing holds the root back, not even the
// read-only file modes and the read-only team folder.
TEST_F(AccountRemovalTest, AFullySyncedRootGoesWhole) {
  const core::ConnectionId id = add_with_spaces(
      0x31,
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
      "local_state, local_size, local_mtime) VALUES "
      "(2, x'01000000000000000000000000000000', x'b2000000000000000000000000000000', 1, 'a.txt', "
      "1, 5, 1, 1, 5, 1600000000123000),"
      "(3, x'02000000000000000000000000000000', x'b3000000000000000000000000000000', 100, 'b.txt', "
      "1, 5, 1, 1, 5, 1600000000123000);");
  const std::filesystem::path root = sync_root(id);
  write_file(root / "My files" / "a.txt", "hello", kSynced, 0444);
  write_file(root / "Team folders" / "Design" / "b.txt", "hello", kSynced, 0444);
  ::chmod((root / "Team folders" / "Design").c_str(), 0555);
  // An empty folder without a row: left behind, it would keep the root from being removed.
  std::filesystem::create_directories(root / "Teams");
  // An extra file and folder in the connection folder go with it.
  std::ofstream(connection_folder(id) / "extra") << "x";
  // Nested, so the connection folder has to be removed recursively.
  std::filesystem::create_directories(connection_folder(id) / "leftover" / "deep");
  open_account_api();
  // The request checked below is to come from a running engine's client, so the test needs an
  // engine before the removal.
  ASSERT_TRUE(session(id)->engine);

  auto removed = api_->remove_account(id, false);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(present(root));
  EXPECT_FALSE(present(connection_folder(id)));
  EXPECT_TRUE(preserved().empty());
  // Unlinked with the engine's own client, revoked on the server's side.
  auto deletes = server_.requests("DELETE", "/auth/device");
  // One request, neither none nor a repeated one, with the token that add_with_spaces got when it
  // added the device.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + device_.token);
  // add_with_spaces names the device by the fill in decimal: 0x31 is 49.
  EXPECT_EQ(devices_named("device 49"), 0u);
  EXPECT_TRUE(api_->list_connections().empty());
}

}  // namespace
}  // namespace zimbrel::testing
