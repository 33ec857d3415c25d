// The user moved something here that the scan has not recorded yet when the pull brings another
// device's change to it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>

#include "engine/scan/full_scan.hpp"
#include "pull_fixture.hpp"
#include "store/space_rows.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

namespace fs = std::filesystem;
using testing::PullTest;

class UnscannedMoves : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    // The user moves what holds placeholders: files whose content is not here, as save-space mode
    // keeps them.
    use_save_space();
    sync_personal();
    if (HasFatalFailure()) return;
    // D/f.txt and x.txt from the other device, placeholders here.
    d_ = server_.create_folder(root_node_, "D", by_other());
    f_ = server_.create_file(d_.id, "f.txt", "12345", by_other());
    x_ = server_.create_file(root_node_, "x.txt", "x content", by_other());
    auto pulled = pull(personal_);
    ASSERT_TRUE(pulled) << pulled.error().text();
    ASSERT_EQ(item_of_node(f_.id)->local_state, store::LocalState::Placeholder);
  }
  static std::string in_space(const std::string& rel) { return "Mijn bestanden/" + rel; }
  void rename_here(const std::string& from, const std::string& to) {
    fs::create_directories((root_ / in_space(to)).parent_path());
    fs::rename(root_ / in_space(from), root_ / in_space(to));
  }

  ds::NodeInfo d_;
  ds::NodeInfo f_;
  ds::NodeInfo x_;
};

// What the other device did meanwhile.
enum class OtherDevice { NewVersionOfF, NewFileInD, XMovedIntoD };

struct UnscannedMove {
  const char* name;
  const char* from;  // renamed here, unseen by the scan
  const char* to;
  OtherDevice remote;
  const char* lands;  // where the changed file stands in the end
};

void PrintTo(const UnscannedMove& c, std::ostream* os) { *os << c.name; }

// How the pull reads the space: its change feed, or whole (fetched again, as after a change the
// feed went past), when the space is not scanned until the fetch ends.
enum class Reading : std::uint8_t { Feed, Whole };

void PrintTo(Reading r, std::ostream* os) { *os << (r == Reading::Whole ? "whole" : "feed"); }

class UnscannedMoveCases
    : public UnscannedMoves,
      public ::testing::WithParamInterface<std::tuple<UnscannedMove, Reading>> {
 protected:
  void fetch_whole() {
    store::Tx tx = shared_->db->lock();
    ASSERT_TRUE(store::fetch_space_again(tx.connection(), uuid(personal_)));
  }
  // The changed node.
  ds::NodeInfo act(OtherDevice remote) {
    switch (remote) {
      case OtherDevice::NewVersionOfF:
        return server_.update_file(f_.id, "new server content", by_other());
      case OtherDevice::NewFileInD:
        return server_.create_file(d_.id, "n.txt", "new", by_other());
      case OtherDevice::XMovedIntoD:
        return server_.move_node(x_.id, d_.id, std::nullopt, by_other());
    }
    return {};
  }
};

// The change lands where the user put the item, on the server's version, and no folder is made
// again at the old place (a folder the server lacks, holding placeholders, would be left there).
TEST_P(UnscannedMoveCases, TheChangeLandsWhereTheUserPutTheItem) {
  const auto& [c, reading] = GetParam();
  rename_here(c.from, c.to);
  const ds::NodeInfo changed = act(c.remote);
  if (reading == Reading::Whole) fetch_whole();

  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_TRUE(space_of(personal_)->synced_once);

  const auto row = item_of_node(changed.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->version_id, uuid(*changed.current_version_id));
  EXPECT_EQ(row->local_state, store::LocalState::Placeholder);
  ASSERT_TRUE(exists(in_space(c.lands)));
  EXPECT_EQ(fs::file_size(root_ / in_space(c.lands)), changed.size_bytes);
  const auto at_place = item_at(in_space(c.lands));
  ASSERT_TRUE(at_place);
  EXPECT_EQ(at_place->id, row->id);
  if (std::string(c.from) == "D") {
    EXPECT_FALSE(exists(in_space("D")));
  }

  // A scan afterwards finds nothing of its own to add: no new item, the placeholder as synced.
  const std::int64_t items = int_value("SELECT count(*) FROM items");
  auto scanned = full_scan_job(*shared_);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(int_value("SELECT count(*) FROM items"), items);
  EXPECT_EQ(item_of_node(changed.id)->version_id, uuid(*changed.current_version_id));
  EXPECT_EQ(item_of_node(changed.id)->local_state, store::LocalState::Placeholder);
}

std::string unscanned_move_case_name(
    const ::testing::TestParamInfo<std::tuple<UnscannedMove, Reading>>& info) {
  const bool whole = std::get<Reading>(info.param) == Reading::Whole;
  return std::string(std::get<UnscannedMove>(info.param).name) + (whole ? "WhileFetchedWhole" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UnscannedMoveCases,
    ::testing::Combine(
        ::testing::Values(UnscannedMove{"NewVersionInARenamedFolder", "D", "E",
                                        OtherDevice::NewVersionOfF, "E/f.txt"},
                          UnscannedMove{"NewVersionInAFolderMovedDeeper", "D", "E/sub dir/D",
                                        OtherDevice::NewVersionOfF, "E/sub dir/D/f.txt"},
                          UnscannedMove{"NewVersionOfARenamedFile", "D/f.txt", "D/g.txt",
                                        OtherDevice::NewVersionOfF, "D/g.txt"},
                          UnscannedMove{"NewFileInARenamedFolder", "D", "E",
                                        OtherDevice::NewFileInD, "E/n.txt"},
                          UnscannedMove{"FileMovedIntoARenamedFolder", "D", "E",
                                        OtherDevice::XMovedIntoD, "E/x.txt"}),
        ::testing::Values(Reading::Feed, Reading::Whole)),
    unscanned_move_case_name);

// A placeholder deleted here while the other device saved a new version: the scan records the
// delete first (it carries the version this device knew, so that no newer one is deleted), and
// the edit keeps the file, as a placeholder of the new version. The pull goes past the change.
TEST_F(UnscannedMoves, APlaceholderDeletedHereComesBackOnTheOtherDevicesNewVersion) {
  fs::remove(root_ / in_space("D/f.txt"));
  const auto newer = server_.update_file(f_.id, "new server content", by_other());
  const auto cursor = space_of(personal_)->cursor;

  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_GT(space_of(personal_)->cursor, cursor);
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE op = 4 AND "
                                  "base_version = {}",
                                  blob(*f_.current_version_id))),
            1);
  const auto row = item_of_node(f_.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->version_id, uuid(*newer.current_version_id));
  EXPECT_EQ(fs::file_size(root_ / in_space("D/f.txt")), newer.size_bytes);
}

// What the other device deleted while the user here moved it, or the folder holding it, unseen by
// the scan.
struct DeletedUnscanned {
  const char* name;
  const char* from;
  const char* to;
  bool subfolder;     // the deleted node is D/S (holding s.txt) rather than f.txt
  const char* gone;   // where the deleted node's entry stood after the move
  const char* stays;  // an entry the move kept, with its row
};

void PrintTo(const DeletedUnscanned& c, std::ostream* os) { *os << c.name; }

class DeletedUnscannedCases : public UnscannedMoves,
                              public ::testing::WithParamInterface<DeletedUnscanned> {};

// The delete takes the entries where the user put them: a folder of placeholders left there
// would belong to no row, and the scan leaves such a folder alone.
TEST_P(DeletedUnscannedCases, TheDeleteTakesTheEntryWhereTheUserPutIt) {
  const DeletedUnscanned& c = GetParam();
  ds::NodeInfo deleted = f_;
  if (c.subfolder) {
    deleted = server_.create_folder(d_.id, "S", by_other());
    server_.create_file(deleted.id, "s.txt", "in S", by_other());
    auto pulled = pull(personal_);
    ASSERT_TRUE(pulled) << pulled.error().text();
    ASSERT_TRUE(exists(in_space("D/S/s.txt")));
  }
  rename_here(c.from, c.to);
  server_.delete_node(deleted.id, by_other());

  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_FALSE(item_of_node(deleted.id));
  EXPECT_FALSE(exists(in_space(c.gone)));
  EXPECT_TRUE(item_at(in_space(c.stays)));

  // A scan afterwards finds nothing to add and nothing left behind.
  const std::int64_t items = int_value("SELECT count(*) FROM items");
  auto scanned = full_scan_job(*shared_);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(int_value("SELECT count(*) FROM items"), items);
  EXPECT_FALSE(exists(in_space(c.gone)));
  EXPECT_FALSE(item_at(in_space(c.gone)));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeletedUnscannedCases,
    ::testing::Values(DeletedUnscanned{"AFileInARenamedFolder", "D", "E", false, "E/f.txt", "E"},
                      DeletedUnscanned{"ARenamedFile", "D/f.txt", "D/g.txt", false, "D/g.txt", "D"},
                      DeletedUnscanned{"AFolderInARenamedFolder", "D", "E", true, "E/S", "E/f.txt"},
                      DeletedUnscanned{"AFolderInAFolderMovedDeeper", "D", "x dir/D", true,
                                       "x dir/D/S", "x dir/D/f.txt"},
                      // The move keeps the file out of the delete; its upload meets the node gone.
                      DeletedUnscanned{"AFileMovedOutOfTheDeletedFolder", "D/S/s.txt", "s.txt",
                                       true, "D/S", "s.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

class UnscannedFirstFetch : public PullTest {};

// A space's first fetch started over, and the user moved a placeholder of its first attempt: no
// scan before the fetch ends takes the user's own files there for new items before the pages that
// may match them (one may record the move only).
TEST_F(UnscannedFirstFetch, TakesInNoLocalFileBeforeItEnds) {
  const auto d = server_.create_folder(root_node_, "D", by_other());
  const auto f = server_.create_file(d.id, "f.txt", "12345", by_other());
  const auto g = server_.create_folder(d.id, "g", by_other());
  server_.create_folder(g.id, "h", by_other());
  ASSERT_TRUE(reconcile());
  // One node a page: the fifth (D/g/h) fails, after f.txt is placed.
  server_.set_page_caps({.tree = 1});
  server_.add_fault(
      {.method = "GET", .path = kTree, .skip = 4, .fault = ds::Fault::error(503, "UNAVAILABLE")});
  ASSERT_FALSE(pull(personal_));
  ASSERT_EQ(space_of(personal_)->cursor, 0);
  ASSERT_EQ(item_of_node(f.id)->local_state, store::LocalState::Placeholder);

  fs::rename(root_ / "Mijn bestanden" / "D", root_ / "Mijn bestanden" / "E");
  write("Mijn bestanden/L.txt", "the user's own");
  server_.update_file(f.id, "new server content", by_other());
  // The failure closed the request gate for a while.
  clock_->advance(std::chrono::hours(1));
  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_TRUE(space_of(personal_)->synced_once);
  EXPECT_FALSE(item_at("Mijn bestanden/L.txt"));
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE op <> {}",
                                  static_cast<int>(store::UploadOp::Move))),
            0);
}

// Where the user put the folder D that a cut first attempt made, before the retry.
struct MovedFolder {
  const char* name;
  const char* to;  // below the space's folder
};

void PrintTo(const MovedFolder& c, std::ostream* os) { *os << c.name; }

class UnscannedFirstFetchMoves : public UnscannedFirstFetch,
                                 public ::testing::WithParamInterface<MovedFolder> {};

// The retry places what is new in the folder (g/h had not come yet) where the user put it and
// makes no D again, so the scan afterwards sends the move and nothing of the folder twice.
TEST_P(UnscannedFirstFetchMoves, ARetryMakesNoFolderTheUserMovedAgainAtItsOldPlace) {
  const MovedFolder& c = GetParam();
  server_.create_folder(root_node_, "A", by_other());
  const auto d = server_.create_folder(root_node_, "D", by_other());
  const auto f = server_.create_file(d.id, "f.txt", "12345", by_other());
  const auto g = server_.create_folder(d.id, "g", by_other());
  const auto h = server_.create_folder(g.id, "h", by_other());
  ASSERT_TRUE(reconcile());
  // One node a page: the sixth (D/g/h) fails, after A, D, f.txt and g are made.
  server_.set_page_caps({.tree = 1});
  server_.add_fault(
      {.method = "GET", .path = kTree, .skip = 5, .fault = ds::Fault::error(503, "UNAVAILABLE")});
  ASSERT_FALSE(pull(personal_));
  ASSERT_TRUE(exists("Mijn bestanden/D/g"));
  ASSERT_FALSE(item_of_node(h.id));

  const std::string to = std::string("Mijn bestanden/") + c.to;
  fs::rename(root_ / "Mijn bestanden" / "D", root_ / to);
  clock_->advance(std::chrono::hours(1));  // past the request gate the failure closed
  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_TRUE(space_of(personal_)->synced_once);
  EXPECT_FALSE(exists("Mijn bestanden/D"));
  auto scanned = full_scan_job(*shared_);
  ASSERT_TRUE(scanned) << scanned.error().text();

  EXPECT_FALSE(exists("Mijn bestanden/D"));
  for (const auto& [rel, node] :
       {std::pair{to, d.id}, {to + "/f.txt", f.id}, {to + "/g", g.id}, {to + "/g/h", h.id}}) {
    SCOPED_TRACE(rel);
    const auto row = item_at(rel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->node_id, item_of_node(node)->node_id);
  }
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE node_id IS NULL"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 1);
  EXPECT_EQ(
      int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = {}",
                            item_of_node(d.id)->id, static_cast<int>(store::UploadOp::Move))),
      1)
      << "the move goes up";
}

INSTANTIATE_TEST_SUITE_P(Places, UnscannedFirstFetchMoves,
                         ::testing::Values(MovedFolder{"Renamed", "E"},
                                           MovedFolder{"MovedIntoAFolderOfTheFirstAttempt", "A/D"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zimbrel::core::engine
