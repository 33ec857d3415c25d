// A file another device made, arriving in all-local mode: nothing stands at its name until its
// download lands there, whatever happens to it or around it meanwhile.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "download_outcome_text.hpp"
#include "engine/downloads/download_job.hpp"
#include "engine/scan/full_scan.hpp"
#include "policy/exclusions.hpp"
#include "pull_fixture.hpp"
#include "store/download_queue.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

using testing::PullTest;
namespace ds = testing::ds;
using zimbrel::testing::download_outcome_text;

class ArrivingFile : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    if (HasFatalFailure()) return;
    sync_personal();
  }
  void full_scan() {
    auto counts = full_scan_job(*shared_);
    ASSERT_TRUE(counts) << counts.error().text();
  }
  // The new file's download, held at its chunks while `meanwhile` runs.
  void download_held(const std::function<void()>& meanwhile) {
    const auto row = next_request();
    ASSERT_TRUE(row);
    const int hold =
        server_.add_fault({.method = "GET", .path = "/chunks/*", .fault = ds::Fault::held()});
    auto running = std::async(std::launch::async, [&] { return download(*row); });
    ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) == 1; }));
    meanwhile();
    server_.release_fault(hold);
    ASSERT_EQ(download_outcome_text(running.get()), "Done");
  }
  std::int64_t uploads() { return int_value("SELECT count(*) FROM queue_upload"); }
};

TEST_F(ArrivingFile, NothingStandsAtItsNameUntilItsDownloadLands) {
  const auto f = server_.create_file(root_node_, "report.pdf", "the report", by_other());
  ASSERT_TRUE(pull(personal_));
  const auto row = item_of_node(f.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_state, store::LocalState::Placeholder);
  EXPECT_FALSE(exists("Mijn bestanden/report.pdf"));
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 1);

  download_held([&] {
    // A scan meanwhile finds nothing there, which is no delete of the user's.
    full_scan();
    EXPECT_FALSE(exists("Mijn bestanden/report.pdf"));
    EXPECT_EQ(uploads(), 0);
  });
  EXPECT_EQ(read("Mijn bestanden/report.pdf"), "the report");
  EXPECT_EQ(mode("Mijn bestanden/report.pdf"), 0644);
  EXPECT_EQ(item_of_node(f.id)->local_state, store::LocalState::Hydrated);
  full_scan();
  EXPECT_EQ(uploads(), 0);
}

// While it waits for its download the server may change, move or rename it: it still lands,
// at its last place with its last content, and nothing is made before.
TEST_F(ArrivingFile, AChangeOrMoveOnTheServerBeforeTheDownloadLandsItAsItIsThen) {
  struct Case {
    const char* what;
    std::function<void(const ds::NodeInfo&)> change;
    const char* lands_at;
    const char* content;
  } cases[] = {
      {"new content",
       [&](const ds::NodeInfo& n) { server_.update_file(n.id, "second version", by_other()); },
       "Mijn bestanden/a.txt", "second version"},
      {"renamed",
       [&](const ds::NodeInfo& n) { server_.move_node(n.id, std::nullopt, "b.txt", by_other()); },
       "Mijn bestanden/b.txt", "first"},
      {"moved",
       [&](const ds::NodeInfo& n) {
         const auto docs = server_.create_folder(root_node_, "Docs", by_other());
         server_.move_node(n.id, docs.id, std::nullopt, by_other());
       },
       "Mijn bestanden/Docs/a.txt", "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = server_.create_file(root_node_, "a.txt", "first", by_other());
    ASSERT_TRUE(pull(personal_));
    c.change(f);
    ASSERT_TRUE(pull(personal_));
    EXPECT_FALSE(exists("Mijn bestanden/a.txt"));
    EXPECT_FALSE(exists(c.lands_at));
    full_scan();
    EXPECT_EQ(uploads(), 0);
    land_downloads();
    EXPECT_EQ(read(c.lands_at), c.content);
    if (std::string(c.lands_at) != "Mijn bestanden/a.txt") {
      EXPECT_FALSE(exists("Mijn bestanden/a.txt"));
    }
    EXPECT_EQ(uploads(), 0);
    server_.delete_node(f.id, by_other());
    ASSERT_TRUE(pull(personal_));
  }
}

// The user saves a file at the name before the download lands. They never held the other
// device's content, so theirs is no next version over it: it is a new file of theirs, kept
// beside the one that arrives, and the server's content stays (the scenario test's seed 80005,
// where the upload of the user's file made the other device's file an old version).
TEST_F(ArrivingFile, AFileTheUserPutAtItsNameFirstIsKeptBesideIt) {
  const auto f = server_.create_file(root_node_, "plan.txt", "theirs", by_other());
  ASSERT_TRUE(pull(personal_));
  write("Mijn bestanden/plan.txt", "mine, written first");
  full_scan();
  // Nothing is to be committed over the node's version.
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload WHERE node_id IS NOT NULL"), 0);
  ASSERT_TRUE(pull(personal_));
  land_downloads();
  EXPECT_EQ(read("Mijn bestanden/plan.txt"), "theirs");
  EXPECT_EQ(item_of_node(f.id)->local_state, store::LocalState::Hydrated);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 1);
  const std::string copy = text_value("SELECT copy_path FROM conflicts");
  EXPECT_EQ(read(copy), "mine, written first");
  EXPECT_EQ(server_.content(f.id), "theirs");
}

// Its folder is reached as a placeholder's would be: a link in the folder's place stops the page,
// and nothing is written through it.
// Once the file is no longer fetched (save-space mode came meanwhile), it is shown as the
// placeholder it is; nothing is deleted.
TEST_F(ArrivingFile, NoLongerFetchedItIsShownAsAPlaceholder) {
  const auto f = server_.create_file(root_node_, "later.bin", "not fetched", by_other());
  ASSERT_TRUE(pull(personal_));
  exec("DELETE FROM queue_download");
  shared_->policy.replace(std::make_shared<const policy::EvictionSettings>(
      policy::EvictionSettings{.save_space = true}));
  full_scan();
  EXPECT_EQ(uploads(), 0);
  EXPECT_EQ(mode("Mijn bestanden/later.bin"), 0);
  EXPECT_EQ(item_of_node(f.id)->local_state, store::LocalState::Placeholder);
}

}  // namespace
}  // namespace zimbrel::core::engine
