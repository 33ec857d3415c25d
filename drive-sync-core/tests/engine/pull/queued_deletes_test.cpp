// What this device deleted and has not yet told the server of is never placed here again: not
// by the change feed, not by a read of the whole space. The delete's own outcome decides what
// comes back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scan/full_scan.hpp"
#include "engine/uploads/node_jobs.hpp"
#include "pull_fixture.hpp"
#include "store/space_rows.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

namespace fs = std::filesystem;
using testing::PullTest;

class QueuedDeletes : public PullTest {
 protected:
  // T/X/keep, T/d1/f1, T/d1/f2, T/d2/f1 and T/d2/f2 from the other device, all empty (held
  // here at once); then X and the four files deleted here and scanned, their deletes queued.
  void SetUp() override {
    PullTest::SetUp();
    if (HasFatalFailure()) return;
    sync_personal();
    if (HasFatalFailure()) return;
    t_ = server_.create_folder(root_node_, "T", by_other());
    x_ = server_.create_folder(t_.id, "X", by_other());
    deleted_ = {x_.id, server_.create_file(x_.id, "keep", "", by_other()).id};
    for (const char* d : {"d1", "d2"}) {
      const auto folder = server_.create_folder(t_.id, d, by_other());
      for (const char* f : {"f1", "f2"}) {
        deleted_.push_back(server_.create_file(folder.id, f, "", by_other()).id);
      }
    }
    auto pulled = pull(personal_);
    ASSERT_TRUE(pulled) << pulled.error().text();
    ASSERT_EQ(item_at(in_t("d2/f2"))->local_state, store::LocalState::Hydrated);

    fs::remove_all(root_ / in_t("X"));
    for (const char* f : {"d1/f1", "d1/f2", "d2/f1", "d2/f2"}) fs::remove(root_ / in_t(f));
    auto scanned = full_scan_job(*shared_);
    ASSERT_TRUE(scanned) << scanned.error().text();
    ASSERT_EQ(queued_deletes(), 5);
  }

  static std::string in_t(const std::string& rel) { return "Mijn bestanden/T/" + rel; }
  std::int64_t queued_deletes() {
    return int_value("SELECT count(*) FROM queue_upload WHERE op = 4");
  }
  void fetch_whole() {
    store::Tx tx = shared_->db->lock();
    ASSERT_TRUE(store::fetch_space_again(tx.connection(), uuid(personal_)));
  }
  // Nothing of what was deleted here stands here again, nor waits to: no row, no entry, no
  // download, no row waiting for its parent; `deletes` still queued. Only another device's
  // newer version of d1/f1 comes here, when `newer` says so: the delete will not take it.
  void expect_nothing_placed_again(std::int64_t deletes = 5, bool newer = false) {
    for (const std::string& id : deleted_) {
      if (newer && id == deleted_[2]) continue;
      EXPECT_FALSE(item_of_node(id)) << server_.node(id)->name << " has a row again";
    }
    for (const char* rel : {"X", "d1/f1", "d1/f2", "d2/f1", "d2/f2"}) {
      if (newer && std::string(rel) == "d1/f1") continue;
      EXPECT_FALSE(exists(in_t(rel))) << rel << " is back";
    }
    EXPECT_TRUE(exists(in_t("d1")));
    if (newer) {
      const auto row = item_of_node(deleted_[2]);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->version_id, uuid(*server_.node(deleted_[2])->current_version_id));
      // All-local: it arrives whole by its download, whose request waits for it.
      EXPECT_EQ(
          int_value(fmt::format("SELECT count(*) FROM queue_download WHERE item_id = {}", row->id)),
          1);
    }
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), newer ? 1 : 0);
    EXPECT_EQ(int_value("SELECT count(*) FROM pending_parents"), 0);
    EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE parent_id = -1"), 0);
    EXPECT_EQ(queued_deletes(), deletes);
    EXPECT_TRUE(space_of(personal_)->synced_once);
  }

  ds::NodeInfo t_;
  ds::NodeInfo x_;
  std::vector<std::string> deleted_;  // X, X/keep and the four files
};

// What happens on the server or here before the pull.
enum class Before {
  ReadWhole,                 // the space is read whole again
  ReadWholeOneNodeAPage,     // ... one node a page
  OtherFileInDeletedFolder,  // another device writes into the deleted folder
  OtherFolderInDeletedFolderOneChangeAPage,
  OtherVersionOfDeletedFile,  // another device writes a deleted file again: that version stays
  OwnCreateSeenLate,          // the feed brings this device's creation of what it deleted since
};

struct Case {
  const char* name;
  Before before;
  bool read_whole;     // whether the pull reads the space whole
  bool newer = false;  // another device's newer version of d1/f1, which the delete leaves
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QueuedDeleteCases : public QueuedDeletes, public ::testing::WithParamInterface<Case> {};

TEST_P(QueuedDeleteCases, NothingDeletedHereIsPlacedAgain) {
  const Case& c = GetParam();
  switch (c.before) {
    case Before::ReadWhole:
      fetch_whole();
      break;
    case Before::ReadWholeOneNodeAPage:
      server_.set_page_caps({.tree = 1});
      fetch_whole();
      break;
    case Before::OtherFileInDeletedFolder:
      deleted_.push_back(server_.create_file(x_.id, "fromB.txt", "from B", by_other()).id);
      break;
    case Before::OtherFolderInDeletedFolderOneChangeAPage: {
      server_.set_page_caps({.changes = 1});
      const auto y = server_.create_folder(x_.id, "Y", by_other());
      deleted_.push_back(y.id);
      deleted_.push_back(server_.create_file(y.id, "z.txt", "deep", by_other()).id);
      break;
    }
    case Before::OtherVersionOfDeletedFile:
      server_.update_file(deleted_[2], "written again elsewhere", by_other());
      break;
    case Before::OwnCreateSeenLate: {
      // The feed position goes back to before the files were made, as when this device made
      // them itself and deleted them before its pull caught up.
      exec(fmt::format("UPDATE spaces SET cursor = {} WHERE id = {}",
                       server_.space(personal_)->changelog_seq - 6, blob(personal_)));
      break;
    }
  }
  server_.clear_requests();
  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();
  // A change under a folder this device knows nothing of reads the space whole at the next pull.
  if (c.read_whole && !space_of(personal_)->synced_once) {
    pulled = pull(personal_);
    ASSERT_TRUE(pulled) << pulled.error().text();
  }
  expect_nothing_placed_again(5, c.newer);
  EXPECT_EQ(!server_.requests("GET", kTree).empty(), c.read_whole);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QueuedDeleteCases,
    ::testing::Values(Case{"ReadWhole", Before::ReadWhole, true},
                      Case{"ReadWholeOneNodeAPage", Before::ReadWholeOneNodeAPage, true},
                      Case{"OtherFileInDeletedFolder", Before::OtherFileInDeletedFolder, false},
                      // Y is passed in its page; z's page knows nothing of Y, and reads whole.
                      Case{"OtherFolderInDeletedFolderOneChangeAPage",
                           Before::OtherFolderInDeletedFolderOneChangeAPage, true},
                      Case{"OtherVersionOfDeletedFile", Before::OtherVersionOfDeletedFile, false,
                           true},
                      Case{"OwnCreateSeenLate", Before::OwnCreateSeenLate, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Once the deletes are sent, the server holds what this device holds, and a read of the whole
// space changes nothing here.
TEST_F(QueuedDeletes, SentDeletesLeaveTheServerAsThisDevice) {
  fetch_whole();
  ASSERT_TRUE(pull(personal_));
  for (;;) {
    std::optional<store::QueueUploadRow> row;
    {
      store::Tx tx = shared_->db->lock();
      auto next = store::next_upload_row(tx.connection(), 0, 0);
      ASSERT_TRUE(next) << next.error().text();
      row = *next;
    }
    if (!row) break;
    const UploadOutcome outcome = runtime().block_on(run_delete(shared_, *row));
    ASSERT_TRUE(std::holds_alternative<UploadDone>(outcome)) << row->id;
  }
  for (const std::string& id : deleted_) EXPECT_TRUE(server_.node(id)->deleted_at);
  fetch_whole();
  ASSERT_TRUE(pull(personal_));
  expect_nothing_placed_again(0);
}

// A version of a deleted file that the server took after the delete was queued: this device's
// own commit, sent before the user deleted the file and answered only afterwards (scenario seed
// 82003), is no edit of another device's: the delete takes it. Another device's version stays,
// and the space is read whole again to bring it.
TEST_F(QueuedDeletes, TheDeleteTakesAVersionThisDeviceCommittedItself) {
  // d1/f1 and d1/f2; the case that keeps its node comes last, as it reads the space whole.
  const struct {
    const char* name;
    std::string node;
    bool own;
  } cases[] = {{"this device's commit", deleted_[2], true},
               {"another device's", deleted_[3], false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.update_file(c.node, c.name, c.own ? by_this() : by_other());
    std::optional<store::QueueUploadRow> row;
    {
      store::Tx tx = shared_->db->lock();
      for (std::int64_t after = 0; !row;) {
        auto next = store::next_upload_row(tx.connection(), 0, after);
        ASSERT_TRUE(next) << next.error().text();
        ASSERT_TRUE(*next);
        if ((*next)->node_id == uuid(c.node)) row = *next;
        after = (*next)->id;
      }
    }
    ASSERT_TRUE(row->base_version);
    const UploadOutcome outcome = runtime().block_on(run_delete(shared_, *row));
    EXPECT_TRUE(std::holds_alternative<UploadDone>(outcome));
    EXPECT_EQ(server_.node(c.node)->deleted_at.has_value(), c.own);
    EXPECT_EQ(space_of(personal_)->synced_once, c.own);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
