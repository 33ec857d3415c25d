// The user moved something here that the scan has not recorded yet when the pull brings another
// device's change to it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/scan/full_scan.hpp"
#include "pull_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

namespace fs = std::filesystem;
using testing::PullTest;

class UnscannedMoves : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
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

class UnscannedMoveCases : public UnscannedMoves,
                           public ::testing::WithParamInterface<UnscannedMove> {
 protected:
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
  const UnscannedMove& c = GetParam();
  rename_here(c.from, c.to);
  const ds::NodeInfo changed = act(c.remote);

  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();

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

INSTANTIATE_TEST_SUITE_P(
    Shapes, UnscannedMoveCases,
    ::testing::Values(UnscannedMove{"NewVersionInARenamedFolder", "D", "E",
                                    OtherDevice::NewVersionOfF, "E/f.txt"},
                      UnscannedMove{"NewVersionInAFolderMovedDeeper", "D", "E/sub dir/D",
                                    OtherDevice::NewVersionOfF, "E/sub dir/D/f.txt"},
                      UnscannedMove{"NewVersionOfARenamedFile", "D/f.txt", "D/g.txt",
                                    OtherDevice::NewVersionOfF, "D/g.txt"},
                      UnscannedMove{"NewFileInARenamedFolder", "D", "E", OtherDevice::NewFileInD,
                                    "E/n.txt"},
                      UnscannedMove{"FileMovedIntoARenamedFolder", "D", "E",
                                    OtherDevice::XMovedIntoD, "E/x.txt"}),
    [](const ::testing::TestParamInfo<UnscannedMove>& info) {
      return std::string(info.param.name);
    });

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

}  // namespace
}  // namespace zimbrel::core::engine
