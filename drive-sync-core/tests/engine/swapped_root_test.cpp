// A whole engine whose sync root is swapped for another folder while it runs (the root moved away
// and a link to another account's root put in its place): the engine works only in the folder it
// started on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_api_test.hpp"
#include "whole_engine_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

namespace fs = std::filesystem;

struct SwapCase {
  const char* name;
  bool recorded;  // the folder swapped in is another connection's root, with its record
};

class SwappedRootTest : public testing::PersonalSpaceTest,
                        public ::testing::WithParamInterface<SwapCase> {
 protected:
  // Every path below `top`, sorted.
  static std::vector<std::string> tree_of(const fs::path& top) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      out.push_back(fs::relative(entry.path(), top).native());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Nothing of the other folder goes up, nothing comes down into it, and what it lacks is not
// taken for deleted: the connection says why it stops, and goes on once its root is back.
TEST_P(SwappedRootTest, NothingIsReadFromOrWrittenIntoTheFolderSwappedIn) {
  server_.create_file(root_node_, "mine.txt", "one's file", {.device_id = other_.id});
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content("mine.txt") == "one's file" && settled(); }))
      << dump();

  const ConnectionId theirs_id = zimbrel::testing::connection_id_of(0x5A);
  const fs::path theirs = sync_root_.parent_path() / "theirs";
  fs::create_directories(theirs / "Mijn bestanden");
  std::ofstream(theirs / "Mijn bestanden" / "their.txt") << "two's file";
  if (GetParam().recorded) {
    fs::create_directories(theirs / ".zimbrel");
    std::ofstream(theirs / ".zimbrel" / "connection") << theirs_id.to_string() << "\n";
  }
  const fs::path moved = sync_root_.parent_path() / "root-old";
  fs::rename(sync_root_, moved);
  fs::create_directory_symlink(theirs, sync_root_);

  // A local change in the folder swapped in, a remote one, and a full scan asked for.
  std::ofstream(theirs / "Mijn bestanden" / "new-there.txt") << "two's new file";
  server_.create_file(root_node_, "arrived.txt", "from the server", {.device_id = other_.id});
  const std::vector<std::string> theirs_before = tree_of(theirs);
  engine_wake().pending_commands.fetch_add(1);
  ASSERT_EQ(handle().commands.try_send(EngineCommand::SyncNow), common::TrySend::Sent);

  const std::string refusal =
      GetParam().recorded
          ? "invalid input: this folder belongs to another connection: " + theirs_id.to_string()
          : "invalid input: the sync folder was replaced by another folder: " + sync_root_.string();
  ASSERT_TRUE(ticking_until([&] {
    return engine_wake().last_error() == refusal && engine_wake().pending_commands.load() == 0;
  })) << engine_wake().last_error().value_or("no error");

  // The root back in its place: the engine goes on there.
  fs::remove(sync_root_);
  fs::rename(moved, sync_root_);
  ASSERT_TRUE(ticking_until([&] {
    return content("arrived.txt") == "from the server" && settled();
  })) << engine_wake().last_error().value_or("no error") << dump();
  EXPECT_EQ(engine_wake().last_error(), std::nullopt);
  stop_engine();

  EXPECT_EQ(tree_of(theirs), theirs_before);
  EXPECT_EQ(sorted_server_tree(), (std::vector<std::string>{"arrived.txt", "mine.txt"}));
  EXPECT_EQ(server_content("mine.txt"), "one's file");
  EXPECT_EQ(disk_tree(), (std::vector<std::string>{"arrived.txt", "mine.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedRootTest,
                         ::testing::Values(SwapCase{"AnotherConnectionsRoot", true},
                                           SwapCase{"AnUnrecordedFolder", false}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zimbrel::core::engine
