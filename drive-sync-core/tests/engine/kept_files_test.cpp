// A whole engine over files it did not make or no longer knows: an edit made while it was
// stopped, in a folder another device deleted meanwhile; and a sync root that still holds what an
// earlier connection of the account kept, met by the new connection's first sync.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "whole_engine_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

namespace fs = std::filesystem;

class KeptFilesTest : public testing::PersonalSpaceTest {
 protected:
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
};

// With this device stopped, another deletes a folder of five files and this one edits one of
// them. Only the edited file comes back, with the edit and no conflict copy; the four files
// nobody changed stay deleted, here and on the server.
TEST_F(KeptFilesTest, AnEditUnderAFolderDeletedElsewhereComesBackAlone) {
  const auto folder = server_.create_folder(root_node_, "f49", {.device_id = other_.id});
  for (int i = 0; i < 5; ++i) {
    server_.create_file(folder.id, fmt::format("file_0{}.txt", i), fmt::format("old {}", i),
                        {.device_id = other_.id});
  }
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content("f49/file_04.txt") == "old 4" && settled(); }))
      << "the folder did not arrive";
  stop_engine();

  server_.delete_node(folder.id, {.device_id = other_.id});
  write("f49/file_00.txt", "edited while stopped");
  start_engine();
  const std::vector<std::string> alone{"f49", "f49/file_00.txt"};
  ASSERT_TRUE(ticking_until([&] {
    return sorted_server_tree() == alone &&
           server_content("f49/file_00.txt") == "edited while stopped" && settled();
  })) << fmt::format("{}", fmt::join(server_tree(), ", "))
      << dump();
  stop_engine();

  EXPECT_EQ(disk_tree(), alone);
  EXPECT_EQ(content("f49/file_00.txt"), "edited while stopped");
}

// An account added again over the folder its last connection kept: the new connection's first
// sync finds every folder and file already there. What matches the server's node at its path is
// taken over, nothing is set aside under a numbered name or sent again; a file that differs keeps
// its content as a conflict copy beside the server's.
TEST_F(KeptFilesTest, AFirstSyncTakesOverWhatIsAlreadyThere) {
  const auto docs = server_.create_folder(root_node_, "Docs", {.device_id = other_.id});
  const auto deep = server_.create_folder(docs.id, "Deep", {.device_id = other_.id});
  server_.create_file(docs.id, "a.txt", "same here", {.device_id = other_.id});
  server_.create_file(deep.id, "b.txt", "same below", {.device_id = other_.id});
  server_.create_file(docs.id, "c.txt", "the server's", {.device_id = other_.id});
  write("Docs/a.txt", "same here");
  write("Docs/Deep/b.txt", "same below");
  write("Docs/c.txt", "kept here");
  write("Docs/new.txt", "only here");
  const std::size_t creates = server_.requests("POST", "/nodes").size();

  start_engine();
  ASSERT_TRUE(ticking_until([&] {
    return server_content("Docs/new.txt") == "only here" && settled() &&
           sorted_server_tree().size() == 7;
  })) << fmt::format("{}", fmt::join(server_tree(), ", "))
      << dump();
  stop_engine();

  const auto tree = sorted_server_tree();
  for (const std::string& path : tree) {
    EXPECT_TRUE(path.find(" (") == std::string::npos ||
                path.find(" (conflict from ") != std::string::npos)
        << "set aside: " << path;
  }
  EXPECT_EQ(server_content("Docs/a.txt"), "same here");
  EXPECT_EQ(server_content("Docs/Deep/b.txt"), "same below");
  EXPECT_EQ(server_content("Docs/c.txt"), "the server's");
  EXPECT_EQ(content("Docs/c.txt"), "the server's");
  // The new file and the conflict copy of c.txt: nothing else went up.
  EXPECT_EQ(server_.requests("POST", "/nodes").size() - creates, 2u);
  EXPECT_EQ(disk_tree(), tree);
  std::string copy;
  for (const std::string& path : tree) {
    if (path.starts_with("Docs/c (conflict from ")) copy = path;
  }
  ASSERT_FALSE(copy.empty()) << fmt::format("{}", fmt::join(tree, ", "));
  EXPECT_EQ(content(copy), "kept here");
}

// The same in a space the account may only read: what holds the server's content is taken over,
// not kept aside as a conflict copy while the server's version is downloaded again beside it.
TEST_F(KeptFilesTest, AFirstSyncOfAReadOnlySpaceTakesOverWhatIsAlreadyThere) {
  const auto team = server_.add_space(zimbrel::testing::drive_server::SpaceKind::Team, "Shared");
  server_.set_member(team.id, user_.id, zimbrel::testing::drive_server::Permission::Read);
  const auto docs = server_.create_folder(team.root_node_id, "Docs", {.device_id = other_.id});
  server_.create_file(docs.id, "a.txt", "same here", {.device_id = other_.id});
  const fs::path kept = sync_root_ / "Team folders" / "Shared" / "Docs";
  fs::create_directories(kept);
  std::ofstream(kept / "a.txt", std::ios::binary) << "same here";

  start_engine();
  ASSERT_TRUE(ticking_until([&] {
    return value("SELECT count(*) FROM items WHERE name = 'a.txt' AND node_id IS NOT NULL") == 1 &&
           settled();
  })) << dump();
  stop_engine();

  std::vector<std::string> copies;
  for (const auto& entry : fs::recursive_directory_iterator(sync_root_)) {
    const std::string name = entry.path().filename().string();
    if (name.find(" (conflict from ") != std::string::npos ||
        name.find(" (2)") != std::string::npos) {
      copies.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(copies, std::vector<std::string>{});
  std::ifstream in(kept / "a.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "same here");
}

}  // namespace
}  // namespace zimbrel::core::engine
