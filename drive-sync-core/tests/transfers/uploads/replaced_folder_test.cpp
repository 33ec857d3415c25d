// What the user makes here inside a folder that another device deleted and then made again under
// the same name: the old folder cannot come back under its name, and what was made here reaches
// the server beside the new folder, which stays as the other device made it.
#include <fstream>
#include <iterator>

#include "content_job_fixture.hpp"
#include "engine/pull/space_pull.hpp"
#include "engine/scan/full_scan.hpp"

namespace zimbrel::core::engine {
namespace {

namespace ds = zimbrel::testing::drive_server;
namespace fs = std::filesystem;

// Rounds of the queue that a creation two folders deep needs, with room to spare.
constexpr int kQueueRounds = 10;

class ReplacedFolderTest : public testing::ContentJobTest {
 protected:
  void SetUp() override {
    ContentJobTest::SetUp();
    if (HasFatalFailure()) return;
    shared_->device_id = uuid(device_.id);
    elsewhere_.device_id = server_.add_device(user_.id, "other").id;
  }
  void pull() {
    auto pulled = run(pull_space(*shared_, uuid(personal())));
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  void scan() {
    auto scanned = full_scan_job(*shared_);
    ASSERT_TRUE(scanned) << scanned.error().text();
  }
  std::optional<store::QueueUploadRow> row_after(std::int64_t after) {
    store::Tx tx = shared_->db->lock();
    auto row = store::next_upload_row(tx.connection(), MAX_MICROS, after);
    EXPECT_TRUE(row) << row.error().text();
    return row ? *row : std::nullopt;
  }
  // Rounds as the worker runs the queue, deterministically: every row once, in queue order and
  // whatever its wait, then a pull. The rounds it took to empty the queue; 0 when it never did.
  int send_all() {
    for (int round = 1; round <= kQueueRounds; ++round) {
      for (auto row = row_after(0); row; row = row_after(row->id)) (void)run_job(*row);
      pull();
      if (rows("queue_upload") == 0) return round;
    }
    return 0;
  }
  // The server's live entries below a folder, as paths, by name.
  std::vector<std::string> tree(const std::string& folder_id, const std::string& prefix = "") {
    std::vector<std::string> out;
    for (const ds::NodeInfo& node : server_.children(folder_id)) {
      out.push_back(prefix + node.name);
      if (!node.folder) continue;
      for (std::string& below : tree(node.id, prefix + node.name + "/")) {
        out.push_back(std::move(below));
      }
    }
    return out;
  }
  std::string local(const std::string& rel) const {
    std::ifstream in(root_ / "Personal" / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  ds::EditOptions elsewhere_;
};

TEST_F(ReplacedFolderTest, WhatWasMadeInsideGoesUpBesideTheNewFolderAfterOneRestoreALevel) {
  enum class Made { File, FolderWithFile, FileInSyncedSubfolder };
  const struct {
    const char* name;
    Made made;
    bool pulled_first;  // the pull met the delete and the new folder before the upload ran
    std::size_t restores;
  } cases[] = {
      {"a file, sent before the pull", Made::File, false, 1},
      {"a file, pulled first", Made::File, true, 1},
      {"a folder holding a file, pulled first", Made::FolderWithFile, true, 1},
      // The restore of the subfolder meets the name its deleted parent had.
      {"a file in a synced subfolder, sent before the pull", Made::FileInSyncedSubfolder, false, 2},
      {"a file in a synced subfolder, pulled first", Made::FileInSyncedSubfolder, true, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("Docs{}", n++);
    const auto old = server_.create_folder(root_node_, name, elsewhere_);
    server_.create_file(old.id, "old.txt", "only on the server", elsewhere_);
    std::string made = "new.txt";
    std::vector<std::string> expected = {"new.txt"};
    if (c.made == Made::FolderWithFile) {
      made = "New/new.txt";
      expected = {"New", "New/new.txt"};
    } else if (c.made == Made::FileInSyncedSubfolder) {
      server_.create_folder(old.id, "Sub", elsewhere_);
      made = "Sub/new.txt";
      expected = {"Sub", "Sub/new.txt"};
    }
    pull();
    server_.delete_node(old.id, elsewhere_);
    const auto replacement = server_.create_folder(root_node_, name, elsewhere_);
    server_.create_file(replacement.id, "theirs.txt", "theirs", elsewhere_);
    write_file(name + "/" + made, "mine");
    scan();
    if (c.pulled_first) pull();
    if (HasFatalFailure()) return;
    server_.clear_requests();

    EXPECT_NE(send_all(), 0) << "the uploads never ended";

    EXPECT_EQ(server_.requests("POST", "/nodes/*/restore").size(), c.restores);
    EXPECT_TRUE(server_.requests("PATCH", "/nodes/*").empty()) << "a server node was moved";
    const auto standing = server_.find(personal(), name);
    ASSERT_TRUE(standing);
    EXPECT_EQ(standing->id, replacement.id);
    EXPECT_EQ(tree(replacement.id), std::vector<std::string>{"theirs.txt"});
    EXPECT_TRUE(server_.node(old.id)->deleted_at);
    const auto beside = server_.find(personal(), name + " (2)");
    ASSERT_TRUE(beside) << "what was made here never reached the server";
    EXPECT_EQ(tree(beside->id), expected) << "only what is held here goes up again";
    const auto sent = server_.find(personal(), name + " (2)/" + made);
    ASSERT_TRUE(sent);
    EXPECT_EQ(server_.content(sent->id), "mine");
    EXPECT_EQ(local(name + " (2)/" + made), "mine");
    EXPECT_TRUE(fs::exists(root_ / "Personal" / name / "theirs.txt"));
    EXPECT_FALSE(fs::exists(root_ / "Personal" / name / "old.txt"));
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
