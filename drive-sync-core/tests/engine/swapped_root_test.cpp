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
namespace ds = zimbrel::testing::drive_server;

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
  // Moves the root away and puts a link to another folder in its place: another connection's
  // root with its record, or an unrecorded folder. The other folder holds one file.
  void swap_root() {
    fs::create_directories(theirs() / "Mijn bestanden");
    std::ofstream(theirs() / "Mijn bestanden" / "their.txt") << "two's file";
    if (GetParam().recorded) {
      fs::create_directories(theirs() / ".zimbrel");
      std::ofstream(theirs() / ".zimbrel" / "connection") << their_id_.to_string() << "\n";
    }
    fs::rename(sync_root_, moved());
    fs::create_directory_symlink(theirs(), sync_root_);
  }
  void restore_root() {
    fs::remove(sync_root_);
    fs::rename(moved(), sync_root_);
  }
  // The connection's error while its root is swapped.
  std::string refusal() const {
    return GetParam().recorded ? "invalid input: this folder belongs to another connection: " +
                                     their_id_.to_string()
                               : "invalid input: the sync folder was replaced by another folder: " +
                                     sync_root_.string();
  }
  // Waits until the engine says why it stops and has handled every command sent.
  bool refused_and_idle() {
    return ticking_until([&] {
      return engine_wake().last_error() == refusal() && engine_wake().pending_commands.load() == 0;
    });
  }
  void sync_now() {
    engine_wake().pending_commands.fetch_add(1);
    ASSERT_EQ(handle().commands.try_send(EngineCommand::SyncNow), common::TrySend::Sent);
  }
  // Once the root is back: the file from the server arrives there, and nothing of the other
  // folder went up or came into it.
  void expect_back_and_untouched(const std::vector<std::string>& theirs_before) {
    restore_root();
    ASSERT_TRUE(ticking_until([&] {
      return content("arrived.txt") == "from the server" && settled();
    })) << engine_wake().last_error().value_or("no error")
        << dump();
    EXPECT_EQ(engine_wake().last_error(), std::nullopt);
    stop_engine();

    EXPECT_EQ(tree_of(theirs()), theirs_before);
    EXPECT_EQ(sorted_server_tree(), (std::vector<std::string>{"arrived.txt", "mine.txt"}));
    EXPECT_EQ(server_content("mine.txt"), "one's file");
    EXPECT_EQ(disk_tree(), (std::vector<std::string>{"arrived.txt", "mine.txt"}));
  }

  const ConnectionId their_id_ = zimbrel::testing::connection_id_of(0x5A);
  fs::path theirs() const { return sync_root_.parent_path() / "theirs"; }
  fs::path moved() const { return sync_root_.parent_path() / "root-old"; }
};

// Nothing of the other folder goes up, nothing comes down into it, and what it lacks is not
// taken for deleted: the connection says why it stops, and goes on once its root is back.
TEST_P(SwappedRootTest, NothingIsReadFromOrWrittenIntoTheFolderSwappedIn) {
  server_.create_file(root_node_, "mine.txt", "one's file", {.device_id = other_.id});
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content("mine.txt") == "one's file" && settled(); }))
      << dump();

  swap_root();
  // A local change in the folder swapped in, a remote one, and a full scan asked for.
  std::ofstream(theirs() / "Mijn bestanden" / "new-there.txt") << "two's new file";
  server_.create_file(root_node_, "arrived.txt", "from the server", {.device_id = other_.id});
  const std::vector<std::string> theirs_before = tree_of(theirs());
  sync_now();
  ASSERT_TRUE(refused_and_idle()) << engine_wake().last_error().value_or("no error");

  expect_back_and_untouched(theirs_before);
}

// A pull under way when the root is swapped (its pass began before) lands nothing in the other
// folder: its page is refused, and the pass after the root is back brings what it held.
TEST_P(SwappedRootTest, APullUnderWayLandsNothingInTheFolderSwappedIn) {
  server_.create_file(root_node_, "mine.txt", "one's file", {.device_id = other_.id});
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content("mine.txt") == "one's file" && settled(); }))
      << dump();

  const int held =
      server_.add_fault({.method = "GET", .path = "/spaces/*/changes", .fault = ds::Fault::held()});
  sync_now();
  ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(held) == 1; }));
  swap_root();
  server_.create_file(root_node_, "arrived.txt", "from the server", {.device_id = other_.id});
  const std::vector<std::string> theirs_before = tree_of(theirs());
  ASSERT_EQ(server_.release_fault(held), 1);
  ASSERT_TRUE(refused_and_idle()) << engine_wake().last_error().value_or("no error");
  EXPECT_EQ(tree_of(theirs()), theirs_before);

  expect_back_and_untouched(theirs_before);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedRootTest,
                         ::testing::Values(SwapCase{"AnotherConnectionsRoot", true},
                                           SwapCase{"AnUnrecordedFolder", false}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zimbrel::core::engine
