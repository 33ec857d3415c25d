// A whole engine against the test drive server, through what users do to the sync root while it
// runs or while it is stopped: a freed file touched or written into, a move on the server meeting
// a local move the engine has not seen, a name made here in decomposed form beside its composed
// twin from the other device, an empty file the pull made moved to another space.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "local/placeholder.hpp"
#include "store/upload_queue.hpp"
#include "whole_engine_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

namespace fs = std::filesystem;
namespace ds = zimbrel::testing::drive_server;

class UserRaces : public testing::PersonalSpaceTest {
 protected:
  bool marked(const std::string& rel) const {
    char value[32];
    const ssize_t n = ::lgetxattr(at(rel).c_str(), local::kStateAttribute, value, sizeof value);
    return n > 0 &&
           std::string_view(value, static_cast<std::size_t>(n)) == local::kPlaceholderState;
  }

  // Docs/a.txt and Docs/b.txt from the other device, synced here, then freed by save-space mode.
  void freed_pair() {
    docs_ = server_.create_folder(root_node_, "Docs", {.device_id = other_.id});
    touched_ =
        server_.create_file(docs_.id, "a.txt", "hello original content", {.device_id = other_.id});
    written_ =
        server_.create_file(docs_.id, "b.txt", "hello original content", {.device_id = other_.id});
    start_engine();
    ASSERT_TRUE(ticking_until([&] {
      return content("Docs/a.txt") == "hello original content" &&
             content("Docs/b.txt") == "hello original content" && settled();
    })) << "the files did not arrive";
    ASSERT_TRUE(exclude_in_save_space("Mijn bestanden/Docs"));
    ASSERT_TRUE(ticking_until([&] {
      return value(
                 "SELECT count(*) FROM items WHERE name IN ('a.txt', 'b.txt') AND "
                 "local_state = 0") == 2 &&
             settled();
    })) << "the files were not freed";
  }

  ds::NodeInfo docs_;
  ds::NodeInfo touched_;  // Docs/a.txt
  ds::NodeInfo written_;  // Docs/b.txt
};

// Save-space mode frees a synced file; its placeholder is then touched, or made writable and
// appended to, while the engine runs.
TEST_F(UserRaces, AFreedFileTouchedOrWrittenIntoNeverSendsZerosOverTheServersContent) {
  freed_pair();
  if (HasFatalFailure()) return;

  // touch(1) on the first; chmod and an append on the second.
  const timespec later[2] = {{.tv_sec = 0, .tv_nsec = UTIME_NOW},
                             {.tv_sec = 1'800'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("Docs/a.txt").c_str(), later, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::chmod(at("Docs/b.txt").c_str(), 0644), 0);
  std::ofstream(at("Docs/b.txt"), std::ios::binary | std::ios::app) << " appended";

  // Both seen by the scan (the touch recorded; the written bytes kept as a copy whose upload
  // is done) and nothing left to do.
  ASSERT_TRUE(ticking_until([&] {
    return value(
               "SELECT count(*) FROM items WHERE name = 'a.txt' AND local_mtime = "
               "1800000000000000") == 1 &&
           value(
               "SELECT count(*) FROM items WHERE name LIKE 'b (conflict from %' AND node_id "
               "IS NOT NULL") == 1 &&
           settled();
  })) << "the edits were not handled: "
      << fmt::format("{}", fmt::join(server_tree(), ", ")) << dump();

  for (const ds::NodeInfo& node : {touched_, written_}) {
    SCOPED_TRACE(node.name);
    EXPECT_EQ(server_.content(node.id), "hello original content");
    EXPECT_EQ(server_.versions(node.id).size(), 1u);
    EXPECT_EQ(value(fmt::format("SELECT local_state FROM items WHERE name = '{}'", node.name)), 0);
    EXPECT_TRUE(marked("Docs/" + node.name));
  }
  // What was written into the placeholder went up as a file of its own, beside it.
  const auto children = server_.children(docs_.id);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_TRUE(children[1].name.starts_with("b (conflict from ")) << children[1].name;
  EXPECT_EQ(server_.content(children[1].id), std::string(22, '\0') + " appended");
}

// The pull leaves an empty file marked as a placeholder (there is nothing to fetch). Moved to
// another space it is a new file there, and its upload must not take it for content that only
// the server holds.
TEST_F(UserRaces, AnEmptyFileMovedFromATeamSpaceToThePersonalSpaceGoesUp) {
  const ds::SpaceInfo team = server_.add_space(ds::SpaceKind::Team, "Design");
  server_.set_member(team.id, user_.id, ds::Permission::Write);
  server_.create_file(team.root_node_id, "e.txt", "", {.device_id = other_.id});
  const fs::path in_team = sync_root_ / "Team folders" / "Design" / "e.txt";
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return fs::exists(in_team) && settled(); }))
      << "the file did not arrive" << dump();

  fs::rename(in_team, at("e.txt"));
  ASSERT_TRUE(ticking_until([&] {
    return server_tree() == std::vector<std::string>{"e.txt"} &&
           server_.children(team.root_node_id).empty() && settled();
  })) << fmt::format("{}", fmt::join(server_tree(), ", "))
      << dump();
  stop_engine();
  EXPECT_EQ(server_.content(server_.children(root_node_)[0].id), "");
}

// While this device is stopped, the user touches one freed file and writes into another, and the
// other device saves a new version of each. On start the pull meets placeholders that are no
// longer as the engine made them and leaves them to the scan; its cursor goes past those versions
// all the same.
TEST_F(UserRaces, AFreedFileChangedHereWhileAnotherDeviceSavedItComesToTheNewerVersion) {
  freed_pair();
  if (HasFatalFailure()) return;
  stop_engine();

  const timespec later[2] = {{.tv_sec = 0, .tv_nsec = UTIME_NOW},
                             {.tv_sec = 1'800'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("Docs/a.txt").c_str(), later, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::chmod(at("Docs/b.txt").c_str(), 0644), 0);
  std::ofstream(at("Docs/b.txt"), std::ios::binary | std::ios::app) << " appended";
  const std::string newer = "the desktop's newer version";
  for (const ds::NodeInfo& node : {touched_, written_}) {
    server_.update_file(node.id, newer, {.device_id = other_.id});
  }
  start_engine();

  // Each placeholder stands for the server's version in the end, not the one it was freed from.
  ASSERT_TRUE(ticking_until([&] {
    return value(fmt::format("SELECT count(*) FROM items WHERE name IN ('a.txt', 'b.txt') AND "
                             "local_state = 0 AND size = {}",
                             newer.size())) == 2 &&
           value(
               "SELECT count(*) FROM items WHERE name LIKE 'b (conflict from %' AND node_id "
               "IS NOT NULL") == 1 &&
           settled();
  })) << "a placeholder stays on a version the server replaced"
      << dump();
  for (const ds::NodeInfo& node : {touched_, written_}) {
    SCOPED_TRACE(node.name);
    EXPECT_EQ(server_.content(node.id), newer);
    EXPECT_EQ(fs::file_size(at("Docs/" + node.name)), newer.size());
    EXPECT_TRUE(marked("Docs/" + node.name));
  }
  const auto children = server_.children(docs_.id);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(server_.content(children[1].id), std::string(22, '\0') + " appended");
}

struct MarkedMove {
  const char* name;
  const char* to;  // where Docs/b.txt goes, below the personal folder
  bool stopped;    // renamed and written into while the engine is down
};

void PrintTo(const MarkedMove& move, std::ostream* os) { *os << move.name; }

class MarkedMoves : public UserRaces, public ::testing::WithParamInterface<MarkedMove> {};

// The scenario test's seeds 1883, 9162, 9165 and 9170: a freed file renamed, made writable and
// appended to before the scan saw the rename. The placeholder is still the item's: the rename
// goes up as a move, what was written is kept as a copy beside the file's new place and the
// server's content stays. Never a new file of the placeholder's zeros with the node deleted,
// never an upload refused at every attempt.
TEST_P(MarkedMoves, AFreedFileRenamedAndWrittenIntoKeepsItsNodeAndWhatWasWritten) {
  const MarkedMove& c = GetParam();
  freed_pair();
  if (HasFatalFailure()) return;
  if (c.stopped) stop_engine();
  fs::create_directories(at(c.to).parent_path());
  fs::rename(at("Docs/b.txt"), at(c.to));
  ASSERT_EQ(::chmod(at(c.to).c_str(), 0644), 0);
  std::ofstream(at(c.to), std::ios::binary | std::ios::app) << " appended";
  if (c.stopped) start_engine();

  const std::string stem = fs::path(c.to).stem();
  const std::string copies = fmt::format(
      "SELECT count(*) FROM items WHERE name LIKE '{} (conflict from %' AND node_id IS NOT NULL",
      stem);
  ASSERT_TRUE(ticking_until([&] { return value(copies) == 1 && settled(); }))
      << fmt::format("{}", fmt::join(server_tree(), ", ")) << dump();
  stop_engine();

  const auto moved = server_.node(written_.id);
  ASSERT_TRUE(moved && !moved->deleted_at);
  EXPECT_EQ(moved->name, fs::path(c.to).filename().native()) << dump();
  EXPECT_EQ(server_.content(written_.id), "hello original content");
  EXPECT_EQ(server_.versions(written_.id).size(), 1u);
  // Here the item has its new name and is the placeholder of the server's content again.
  EXPECT_TRUE(marked(c.to)) << dump();
  EXPECT_EQ(value(fmt::format("SELECT local_state FROM items WHERE name = '{}'",
                              fs::path(c.to).filename().native())),
            0)
      << dump();
  // What was written went up beside it (its copy here may have been freed since).
  const auto beside = server_.children(*moved->parent_id);
  const auto copy = std::find_if(beside.begin(), beside.end(), [&](const ds::NodeInfo& n) {
    return n.name.starts_with(stem + " (conflict from ");
  });
  ASSERT_NE(copy, beside.end());
  EXPECT_EQ(server_.content(copy->id), std::string(22, '\0') + " appended");
  EXPECT_EQ(value("SELECT count(*) FROM queue_upload"), 0);
}

INSTANTIATE_TEST_SUITE_P(EachWay, MarkedMoves,
                         ::testing::Values(MarkedMove{"RenamedInItsFolder", "Docs/.dotfile", false},
                                           MarkedMove{"MovedToAnotherFolder", "Else/c.txt", false},
                                           MarkedMove{"RenamedWhileStopped", "Docs/c.txt", true}),
                         [](const ::testing::TestParamInfo<MarkedMove>& info) {
                           return std::string(info.param.name);
                         });

class WholeSaves : public UserRaces, public ::testing::WithParamInterface<bool> {};

// A placeholder the engine placed, which a program then saves whole in place (as root does,
// without a chmod: the mode stays 000). Every byte of it is the program's: the save is an edit
// of the file, which goes up as its next version. A conflict copy comes only when the other
// device saved a version meanwhile (the parameter), as for any edit.
TEST_P(WholeSaves, APlaceholderSavedWholeInPlaceIsAnEditOfTheFile) {
  const bool other_saved = GetParam();
  freed_pair();
  if (HasFatalFailure()) return;
  stop_engine();
  if (other_saved) {
    server_.update_file(touched_.id, "the desktop's version", {.device_id = other_.id});
  }
  const std::string text = "saved here in place";
  const int fd = ::open(at("Docs/a.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  start_engine();

  const std::string copies = "SELECT count(*) FROM items WHERE name LIKE 'a (conflict from %'";
  ASSERT_TRUE(ticking_until([&] {
    const bool sent = other_saved ? value(copies) == 1 : server_.content(touched_.id) == text;
    return sent && settled();
  })) << fmt::format("{}", fmt::join(server_tree(), ", "))
      << dump();
  stop_engine();
  if (other_saved) {
    EXPECT_EQ(server_.content(touched_.id), "the desktop's version");
    const auto beside = server_.children(docs_.id);
    ASSERT_EQ(beside.size(), 3u);
    EXPECT_EQ(server_.content(beside[0].id), text) << beside[0].name;
  } else {
    EXPECT_EQ(server_.content(touched_.id), text);
    EXPECT_EQ(server_.versions(touched_.id).size(), 2u);
    EXPECT_EQ(content("Docs/a.txt"), text);
    EXPECT_FALSE(marked("Docs/a.txt"));
    EXPECT_EQ(server_.children(docs_.id).size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(OnlyHereOrBoth, WholeSaves, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OtherDeviceSavedToo" : "OnlyHere");
                         });

// The scenario test's seed 9033: a synced empty file renamed onto the name of a file just
// deleted, before the scan saw either. The deleted file's item takes the renamed entry as its
// new content; the empty file's item, whose entry now is that other item's, is deleted. An empty
// file stands as a placeholder, yet found under the other item's name it is no move.
TEST_F(UserRaces, AnEmptyFileRenamedOntoADeletedNameLeavesOnlyThatName) {
  const std::string name =
      "\xC3\x9C"
      "ber uns.bin";  // U with diaeresis, composed
  server_.create_file(root_node_, name, std::string(45, 'u'), {.device_id = other_.id});
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return fs::exists(at(name)) && settled(); })) << dump();
  std::ofstream(at("big.bin"), std::ios::binary).flush();
  ASSERT_TRUE(ticking_until([&] {
    return server_tree() == std::vector<std::string>{"big.bin", name} && settled();
  })) << fmt::format("{}", fmt::join(server_tree(), ", "))
      << dump();

  fs::remove(at(name));
  fs::rename(at("big.bin"), at(name));
  ASSERT_TRUE(ticking_until([&] {
    return server_tree() == std::vector<std::string>{name} &&
           server_.content(server_.children(root_node_)[0].id) == "" && settled();
  })) << fmt::format("{}", fmt::join(server_tree(), ", "))
      << dump();
  stop_engine();
  EXPECT_EQ(value("SELECT count(*) FROM items WHERE kind = 1"), 1);
}

struct MoveRace {
  const char* name;
  const char* local_from;
  const char* local_to;
  std::vector<std::string> tree;  // on the server and on disk in the end
  const char* file;               // the file's path in the end
};

void PrintTo(const MoveRace& race, std::ostream* os) { *os << race.name; }

class MoveRaces : public UserRaces, public ::testing::WithParamInterface<MoveRace> {};

// Both devices have Docs/f1.txt. While this one is stopped, the other renames it to g1.txt and
// the user here renames it to h1.txt (or renames its folder to Docs2); then this one starts,
// pulling before it scans.
TEST_P(MoveRaces, AServerMoveMeetingALocalOneLeavesEachFileOnceAndNoStrayFolder) {
  const MoveRace& c = GetParam();
  const auto docs = server_.create_folder(root_node_, "Docs", {.device_id = other_.id});
  const auto f1 = server_.create_file(docs.id, "f1.txt", "first file", {.device_id = other_.id});
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content("Docs/f1.txt") == "first file" && settled(); }))
      << "the file did not arrive";
  stop_engine();

  server_.move_node(f1.id, std::nullopt, "g1.txt", {.device_id = other_.id});
  fs::rename(at(c.local_from), at(c.local_to));
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return server_tree() == c.tree && settled(); }))
      << fmt::format("{}", fmt::join(server_tree(), ", "));
  stop_engine();

  std::vector<std::string> on_disk;
  for (auto it = fs::recursive_directory_iterator(sync_root_ / "Mijn bestanden");
       it != fs::recursive_directory_iterator(); ++it) {
    on_disk.push_back(fs::relative(it->path(), sync_root_ / "Mijn bestanden").native());
  }
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, c.tree);
  EXPECT_EQ(content(c.file), "first file");
  EXPECT_EQ(value("SELECT count(*) FROM items WHERE kind = 1"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    BothShapes, MoveRaces,
    ::testing::Values(
        MoveRace{"FileRenamedHere",
                 "Docs/f1.txt",
                 "Docs/h1.txt",
                 {"Docs", "Docs/h1.txt"},
                 "Docs/h1.txt"},
        // Both renames kept: the scan records the folder's before the pull renames the file in it.
        MoveRace{"FolderRenamedHere", "Docs", "Docs2", {"Docs2", "Docs2/g1.txt"}, "Docs2/g1.txt"}),
    [](const ::testing::TestParamInfo<MoveRace>& info) { return std::string(info.param.name); });

// A file deleted here is written again under its name while the space is read whole. The read
// began before the delete reached the server and lists the file: it never places it once more
// (nor asks for its download), and the user's program writes the file's new text at its name.
// That text is the user's file: it goes up, unmarked and readable here, with no conflict copy,
// and never as a placeholder whose upload is refused at every attempt.
TEST_F(UserRaces, AFileWrittenAgainWhileAReadBeganBeforeItsDeleteIsTheUsers) {
  const auto t = server_.create_folder(root_node_, "t", {.device_id = other_.id});
  const auto d1 = server_.create_folder(t.id, "d1", {.device_id = other_.id});
  const auto f1 = server_.create_file(d1.id, "f1", "old 1 1\n", {.device_id = other_.id});
  server_.create_file(d1.id, "f2", "old 1 2\n", {.device_id = other_.id});
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content("t/d1/f2") == "old 1 2\n" && settled(); }))
      << "the files did not arrive" << dump();

  // One node a page, so that the read is under way between its pages. The delete, the read's
  // later pages, the feed after the read and the downloads wait until released.
  server_.set_page_caps({.tree = 1});
  const auto held = [&](const char* method, const char* path) {
    return server_.add_fault(
        {.method = method, .path = path, .times = ds::kAlways, .fault = ds::Fault::held()});
  };
  const int downloads = held("GET", "/chunks/*");
  const int deletes = held("DELETE", "/nodes/*");
  fs::remove(at("t/d1/f1"));
  ASSERT_TRUE(ticking_until([&] { return server_.fault_hits(deletes) == 1; })) << dump();

  const int later_pages =
      server_.add_fault({.method = "GET",
                         .path = "/spaces/*/tree",
                         .times = ds::kAlways,
                         .when =
                             [](const ds::RecordedRequest& r) {
                               return r.target.find("page_token") != std::string::npos;
                             },
                         .fault = ds::Fault::held()});
  feed_asks_for_a_snapshot();
  server_.create_file(root_node_, "fromB.txt", "from B\n", {.device_id = other_.id});
  ASSERT_TRUE(ticking_until([&] { return server_.fault_hits(later_pages) == 1; })) << dump();

  const int feed = held("GET", "/spaces/*/changes");
  server_.release_fault(deletes);
  ASSERT_TRUE(ticking_until([&] {
    return value(fmt::format("SELECT count(*) FROM queue_upload WHERE op = {}",
                             static_cast<int>(store::UploadOp::Delete))) == 0;
  })) << dump();
  ASSERT_TRUE(server_.node(f1.id)->deleted_at);
  server_.release_fault(later_pages);
  ASSERT_TRUE(ticking_until([&] { return server_.fault_hits(feed) >= 1; })) << dump();
  EXPECT_EQ(value("SELECT count(*) FROM items WHERE name = 'f1'"), 0)
      << "the read placed the deleted file again" << dump();

  const std::string text = "new 1 1\n";
  const int fd = ::open(at("t/d1/f1").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  server_.remove_fault(feed);
  server_.remove_fault(downloads);

  const std::vector<std::string> tree = {"fromB.txt", "t", "t/d1", "t/d1/f1", "t/d1/f2"};
  ASSERT_TRUE(ticking_until([&] {
    return sorted_server_tree() == tree && server_content("t/d1/f1") == text && settled();
  })) << fmt::format("{}", fmt::join(server_tree(), ", "))
      << dump();
  stop_engine();

  EXPECT_EQ(disk_tree(), tree);
  EXPECT_EQ(content("t/d1/f1"), text);
  EXPECT_FALSE(marked("t/d1/f1"));
  struct stat st {};
  ASSERT_EQ(::stat(at("t/d1/f1").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0u);
  EXPECT_EQ(value("SELECT count(*) FROM items WHERE name LIKE '%conflict%'"), 0) << dump();
  EXPECT_EQ(value("SELECT count(*) FROM conflicts"), 0);
}

struct TwinRace {
  const char* name;
  bool folder;
  std::vector<std::string> tree;  // on the server and on disk in the end, composed
};

void PrintTo(const TwinRace& race, std::ostream* os) { *os << race.name; }

class TwinRaces : public UserRaces, public ::testing::WithParamInterface<TwinRace> {};

// The other device made a name in composed form and it was placed here; then the user makes the
// same name in decomposed form, which the file system keeps as a second entry. The engine cannot
// compose the user's name over the placed one, and keeps both by a numbered name.
TEST_P(TwinRaces, ADecomposedNameMadeBesideItsPlacedComposedTwinIsSyncedUnderANumberedName) {
  const TwinRace& c = GetParam();
  const std::string composed = "\xC3\x84rger";     // A with diaeresis, one code point
  const std::string decomposed = "A\xCC\x88rger";  // A and a combining diaeresis
  const std::string suffix = c.folder ? "" : ".txt";
  if (c.folder) {
    const auto top = server_.create_folder(root_node_, composed, {.device_id = other_.id});
    server_.create_folder(top.id, "docs", {.device_id = other_.id});
  } else {
    server_.create_file(root_node_, composed + suffix, "from the desktop",
                        {.device_id = other_.id});
  }
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return fs::exists(at(composed + suffix)) && settled(); }))
      << "the composed name did not arrive";

  if (c.folder) {
    // Made beside the root and moved in whole: made in place, the running engine could number
    // the new folder before its subfolders were made.
    const fs::path made = sync_root_.parent_path() / "made";
    fs::create_directories(made / "docs/d.e");
    fs::rename(made, at(decomposed));
  } else {
    std::ofstream(at(decomposed + suffix), std::ios::binary) << "written here";
  }
  ASSERT_TRUE(ticking_until([&] { return sorted_server_tree() == c.tree && settled(); }))
      << fmt::format("{}", fmt::join(server_tree(), ", ")) << dump();
  stop_engine();

  EXPECT_EQ(disk_tree(), c.tree);
  if (!c.folder) {
    EXPECT_EQ(content(composed + suffix), "from the desktop");
    EXPECT_EQ(content(composed + " (2)" + suffix), "written here");
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, TwinRaces,
    ::testing::Values(TwinRace{"Folder",
                               true,
                               {"\xC3\x84rger", "\xC3\x84rger (2)", "\xC3\x84rger (2)/docs",
                                "\xC3\x84rger (2)/docs/d.e", "\xC3\x84rger/docs"}},
                      TwinRace{"File", false, {"\xC3\x84rger (2).txt", "\xC3\x84rger.txt"}}),
    [](const ::testing::TestParamInfo<TwinRace>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zimbrel::core::engine
