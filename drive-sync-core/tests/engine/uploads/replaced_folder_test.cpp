// What the user makes here inside a folder that another device deleted and then made again under
// the same name: the old folder cannot come back under its name, and what was made here reaches
// the server beside the new folder, which stays as the other device made it.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "content_job_fixture.hpp"
#include "engine/downloads/download_job.hpp"
#include "engine/downloads/download_worker.hpp"
#include "engine/pull/space_pull.hpp"
#include "engine/scan/full_scan.hpp"
#include "store/download_queue.hpp"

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
  // Runs every queued download once, in queue order.
  void download_all() {
    for (int left = 64; left > 0; --left) {
      std::optional<store::DownloadRequestRow> row;
      {
        store::Tx tx = shared_->db->lock();
        auto next = store::next_download_row(tx.connection(), MAX_MICROS);
        ASSERT_TRUE(next) << next.error().text();
        row = *next;
      }
      if (!row) return;
      const auto outcome = run(download_item(context(), *row));
      (void)apply_download_outcome(context(), *row, outcome);
      exec(fmt::format("DELETE FROM queue_download WHERE item_id = {}", row->item_id));
    }
    FAIL() << "the downloads never ended";
  }
  // The local entries below a folder of the space, as paths, by name.
  std::vector<std::string> local_tree(const std::string& folder) const {
    std::vector<std::string> out;
    const fs::path base = root_ / "Personal" / folder;
    if (!fs::exists(base)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      out.push_back(fs::relative(entry.path(), base).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string local(const std::string& rel) const {
    std::ifstream in(root_ / "Personal" / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  ds::EditOptions elsewhere_;
};

// A folder deleted on the server is never restored for what was made in it here: the restore
// would bring back everything deleted with it.
TEST_F(ReplacedFolderTest, WhatWasMadeInsideGoesUpBesideTheNewFolderWithoutARestore) {
  enum class Made { File, FolderWithFile, FileInSyncedSubfolder };
  const struct {
    const char* name;
    Made made;
    bool pulled_first;  // the pull met the delete and the new folder before the upload ran
  } cases[] = {
      {"a file, sent before the pull", Made::File, false},
      {"a file, pulled first", Made::File, true},
      {"a folder holding a file, pulled first", Made::FolderWithFile, true},
      {"a file in a synced subfolder, sent before the pull", Made::FileInSyncedSubfolder, false},
      {"a file in a synced subfolder, pulled first", Made::FileInSyncedSubfolder, true},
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

    EXPECT_TRUE(server_.requests("POST", "/nodes/*/restore").empty()) << "a restore was asked";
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
    // Theirs arrives whole by its download (all-local: no placeholder stands for it meanwhile).
    EXPECT_EQ(
        int_value(fmt::format(
            "SELECT count(*) FROM queue_download q JOIN items i ON i.id = q.item_id "
            "JOIN items f ON f.id = i.parent_id WHERE i.name = 'theirs.txt' AND f.name = '{}'",
            name)),
        1);
    EXPECT_FALSE(fs::exists(root_ / "Personal" / name / "old.txt"));
  }
}

// The folder went from the server's trash as well, so nothing can bring it back: what was made
// here goes up again under the folder's own name, whether the upload or the pull came first.
TEST_F(ReplacedFolderTest, WhatWasMadeInAFolderPurgedFromTheTrashGoesUpUnderItsOwnName) {
  int n = 0;
  for (const bool pulled_first : {false, true}) {
    SCOPED_TRACE(pulled_first ? "pulled first" : "sent first");
    const std::string name = fmt::format("Purged{}", n++);
    const auto old = server_.create_folder(root_node_, name, elsewhere_);
    server_.create_file(old.id, "old.txt", "only on the server", elsewhere_);
    pull();
    server_.delete_node(old.id, elsewhere_);
    server_.purge_node(old.id);
    write_file(name + "/new.txt", "mine");
    scan();
    if (pulled_first) pull();
    if (HasFatalFailure()) return;
    server_.clear_requests();

    EXPECT_NE(send_all(), 0) << "the uploads never ended";

    // The pull keeps the folder that holds the new file, with its node; nothing is restored.
    EXPECT_TRUE(server_.requests("POST", "/nodes/*/restore").empty()) << "a restore was asked";
    const auto made = server_.find(personal(), name);
    ASSERT_TRUE(made) << "what was made here never reached the server";
    EXPECT_NE(made->id, old.id);
    EXPECT_EQ(tree(made->id), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(server_.content(server_.find(personal(), name + "/new.txt")->id), "mine");
    EXPECT_EQ(local_tree(name), std::vector<std::string>{"new.txt"});
  }
}

TEST_F(ReplacedFolderTest, WhatTheDeletedFolderHeldEndsTheSameWhetherTheUploadOrThePullCameFirst) {
  // Besides the user's new file, the deleted folder holds one entry of another device's.
  enum class Held { Nothing, Unchanged, Changed, Placeholder, NewFolder, MovedOut };
  const struct {
    const char* name;
    Held held;
    // What the numbered folder holds at the end, on the server and here.
    std::vector<std::string> expected;
  } contents[] = {
      {"only the new file", Held::Nothing, {"new.txt"}},
      // The delete takes it, as the pull would have.
      {"a downloaded file left as it came", Held::Unchanged, {"new.txt"}},
      {"a downloaded file changed here", Held::Changed, {"held.txt", "new.txt"}},
      {"a file never downloaded", Held::Placeholder, {"new.txt"}},
      {"an empty folder made here", Held::NewFolder, {"Made", "new.txt"}},
      // The other device moved a synced folder out before the delete: it comes here once.
      {"a folder moved out", Held::MovedOut, {"new.txt"}},
  };
  int n = 0;
  for (const auto& c : contents) {
    for (const bool pulled_first : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, pulled_first ? "pulled first" : "sent first"));
      const std::string name = fmt::format("Docs{}", n++);
      const auto old = server_.create_folder(root_node_, name, elsewhere_);
      std::optional<ds::NodeInfo> sub;
      if (c.held == Held::MovedOut) {
        sub = server_.create_folder(old.id, "Sub", elsewhere_);
        server_.create_file(sub->id, "held.txt", "theirs", elsewhere_);
      } else if (c.held != Held::Nothing && c.held != Held::NewFolder) {
        server_.create_file(old.id, "held.txt", "theirs", elsewhere_);
      }
      pull();
      if (HasFatalFailure()) return;
      if (c.held == Held::Placeholder) {
        exec("DELETE FROM queue_download");
      } else {
        download_all();
      }
      if (HasFatalFailure()) return;
      if (c.held == Held::Unchanged || c.held == Held::Changed) {
        ASSERT_EQ(local(name + "/held.txt"), "theirs");
      }
      if (sub) server_.move_node(sub->id, root_node_, name + " moved", elsewhere_);
      server_.delete_node(old.id, elsewhere_);
      const auto replacement = server_.create_folder(root_node_, name, elsewhere_);
      server_.create_file(replacement.id, "theirs.txt", "theirs", elsewhere_);
      write_file(name + "/new.txt", "mine");
      if (c.held == Held::Changed) write_file(name + "/held.txt", "changed here");
      if (c.held == Held::NewFolder) fs::create_directories(root_ / "Personal" / name / "Made");
      scan();
      if (pulled_first) pull();
      if (HasFatalFailure()) return;
      server_.clear_requests();

      EXPECT_NE(send_all(), 0) << "the uploads never ended";
      // A folder taken away with the delete here comes back through the pull, as placeholders.
      download_all();
      if (HasFatalFailure()) return;

      for (const auto& created : server_.requests("POST", "/nodes")) {
        if (c.held != Held::Changed) {
          EXPECT_EQ(created.body.find("held.txt"), std::string::npos)
              << "the delete's file was made again: " << created.body;
        }
        EXPECT_EQ(created.body.find("\"Sub\""), std::string::npos)
            << "the folder moved out was made again: " << created.body;
      }
      const auto standing = server_.find(personal(), name);
      ASSERT_TRUE(standing);
      EXPECT_EQ(standing->id, replacement.id);
      EXPECT_EQ(tree(replacement.id), std::vector<std::string>{"theirs.txt"});
      EXPECT_TRUE(server_.node(old.id)->deleted_at);
      EXPECT_EQ(local_tree(name), std::vector<std::string>{"theirs.txt"});
      const auto beside = server_.find(personal(), name + " (2)");
      ASSERT_TRUE(beside) << "what was made here never reached the server";
      EXPECT_EQ(tree(beside->id), c.expected);
      EXPECT_EQ(local_tree(name + " (2)"), c.expected);
      const auto sent = server_.find(personal(), name + " (2)/new.txt");
      ASSERT_TRUE(sent);
      EXPECT_EQ(server_.content(sent->id), "mine");
      if (c.held == Held::Changed) {
        const auto kept = server_.find(personal(), name + " (2)/held.txt");
        ASSERT_TRUE(kept);
        EXPECT_EQ(server_.content(kept->id), "changed here");
        EXPECT_EQ(local(name + " (2)/held.txt"), "changed here");
      }
      if (sub) {
        EXPECT_EQ(tree(sub->id), std::vector<std::string>{"held.txt"});
        EXPECT_EQ(local_tree(name + " moved"), std::vector<std::string>{"held.txt"});
        EXPECT_EQ(local(name + " moved/held.txt"), "theirs");
      }
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
