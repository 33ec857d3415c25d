// The finer rules of applying a page: cursor order, who made a change, content by local state,
// how a name counts as taken, and where events and caches stand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "engine/pull/snapshot_finish.hpp"
#include "engine/scan/full_scan.hpp"
#include "engine/uploads/created_node.hpp"
#include "policy/exclusions.hpp"
#include "pull_fixture.hpp"
#include "statement_log.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"
#include "store/settings.hpp"
#include "store/subtree.hpp"
#include "values/local_stat.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {
namespace {

using testing::PullTest;
namespace ds = testing::ds;

class PullRules : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    sync_personal();
  }
  std::uint64_t seq() { return server_.space(personal_)->changelog_seq; }
  std::int64_t activity(const std::string& name) {
    return int_value(fmt::format("SELECT count(*) FROM transfer_activity WHERE name = '{}'", name));
  }
};

TEST_F(PullRules, SeqAndCursorAreComparedUnsigned) {
  constexpr std::uint64_t kHigh = (1ull << 63) + 5;  // stored as a negative integer
  const auto folder = server_.create_folder(root_node_, "f", by_other());
  exec(fmt::format("UPDATE spaces SET cursor = {} WHERE id = {}", static_cast<std::int64_t>(kHigh),
                   blob(personal_)));
  struct Case {
    std::uint64_t seq;
    bool applied;
  } cases[] = {{5, false}, {kHigh + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    serve(kChanges, changes_page({{"create", node(folder.id)}}, c.seq, c.seq));
    auto pulled = pull(personal_);
    EXPECT_EQ(static_cast<bool>(pulled), c.applied);
    EXPECT_EQ(exists("Mijn bestanden/f"), c.applied);
  }
  EXPECT_EQ(static_cast<std::uint64_t>(space_of(personal_)->cursor), kHigh + 1);
}

TEST_F(PullRules, OnlyAnotherDevicesChangesAreJournalled) {
  const std::string me = device_.id;
  const std::string them = other_.id;
  struct Case {
    const char* name;
    const char* op;
    std::optional<std::string> created_by;
    std::optional<std::string> updated_by;
    bool journalled;
  } cases[] = {
      {"c1", "create", them, me, true},         {"c2", "create", me, them, false},
      {"c3", "create", std::nullopt, me, true},  // no device named: another one
      {"m1", "move", me, them, true},           {"m2", "move", them, me, false},
      {"m3", "move", me, std::nullopt, true},
  };
  std::uint64_t at = seq();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = server_.create_folder(root_node_, c.name, by_this());
    ASSERT_TRUE(pull(personal_));
    at = seq();
    ds::Json n = node(made.id);
    if (std::string(c.op) == "create") {
      exec(fmt::format("DELETE FROM items WHERE node_id = {}", blob(made.id)));
      std::filesystem::remove(root_ / "Mijn bestanden" / c.name);
    } else {
      n["name"] = std::string(c.name) + " moved";
    }
    n["created_by_device_id"] = c.created_by ? ds::Json(*c.created_by) : ds::Json(nullptr);
    n["updated_by_device_id"] = c.updated_by ? ds::Json(*c.updated_by) : ds::Json(nullptr);
    exec("DELETE FROM transfer_activity");
    serve(kChanges, changes_page({{c.op, n}}, at + 1, at + 1));
    ASSERT_TRUE(pull(personal_));
    EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity"), c.journalled ? 1 : 0);
    // Back in step with the server's feed.
    exec(fmt::format("UPDATE spaces SET cursor = {} WHERE id = {}", at, blob(personal_)));
  }
}

TEST_F(PullRules, ARootOrAParentlessNodeNeverBecomesAnItem) {
  const auto folder = server_.create_folder(root_node_, "f", by_other());
  ds::Json loose = node(folder.id);
  loose["parent_id"] = nullptr;
  loose["name"] = "loose";
  ds::Json root = node(root_node_);
  root["name"] = "Renamed root";
  const std::int64_t items = int_value("SELECT count(*) FROM items");
  serve(kChanges, changes_page({{"create", loose}, {"rename", root}}, seq() + 1, seq() + 2));
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(int_value("SELECT count(*) FROM items"), items);
  EXPECT_FALSE(exists("Mijn bestanden/loose"));
  // A personal space's root keeps its row's name.
  EXPECT_EQ(space_of(personal_)->name, "Personal");
}

// The feed brings this device's own commits back with nothing left to do: such a change writes
// nothing and reads the item's folder once per page, not once per change; a real change in the
// same page is still applied, from paths read after the moves before it.
TEST_F(PullRules, OwnCommitsAlreadyInPlaceReadTheirFolderOnceAndChangeNothing) {
  use_save_space();  // the files stay placeholders: no download runs here
  const auto docs = server_.create_folder(root_node_, "Docs", by_other());
  const auto a = server_.create_file(docs.id, "a.txt", "aa", by_other());
  const auto b = server_.create_file(docs.id, "b.txt", "bbb", by_other());
  const auto c = server_.create_file(docs.id, "c.txt", "cccc", by_other());
  ASSERT_TRUE(pull(personal_));
  const auto own = [&](const std::string& id) {
    ds::Json n = node(id);
    n["updated_by_device_id"] = device_.id;
    return std::pair<std::string, ds::Json>{"update", n};
  };
  const std::string rows_sql =
      "SELECT group_concat(quote(id) || quote(parent_id) || name || quote(version_id) || "
      "local_state || quote(file_id) || quote(local_mtime), '|') FROM items";
  const std::string rows = text_value(rows_sql);
  exec("DELETE FROM transfer_activity");

  std::optional<zimbrel::testing::StatementLog> log;
  {
    store::Tx tx = shared_->db->lock();
    log.emplace(tx.connection());
  }
  serve(kChanges, changes_page({own(a.id), own(b.id), own(c.id)}, seq() + 1, seq() + 3));
  ASSERT_TRUE(pull(personal_));
  const auto ran = log->take();
  log.reset();
  EXPECT_EQ(text_value(rows_sql), rows);
  const auto count = [&](std::string_view part) {
    return std::count_if(ran.begin(), ran.end(), [&](const std::string& sql) {
      return sql.find(part) != std::string::npos;
    });
  };
  EXPECT_EQ(count("UPDATE items"), 0);
  EXPECT_EQ(count("FROM queue_upload"), 0);
  // Docs and the space's root: one walk for the three files.
  EXPECT_EQ(count("SELECT parent_id, name, pin FROM items WHERE id"), 2);
  EXPECT_EQ(count("last_used FROM items WHERE id ="), 1) << "the parent's row, once";

  // Own commit, then the folder renamed and a file moved out of it by the other device: the
  // move's journal row names where the file stood after the rename.
  server_.move_node(docs.id, std::nullopt, std::string("Archive"), by_other());
  server_.move_node(b.id, root_node_, std::nullopt, by_other());
  const auto at = static_cast<std::uint64_t>(space_of(personal_)->cursor);
  serve(kChanges,
        changes_page({own(a.id), {"rename", node(docs.id)}, {"move", node(b.id)}}, at + 1, at + 3));
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(item_at("Mijn bestanden/Archive/a.txt")->id, item_of_node(a.id)->id);
  EXPECT_EQ(item_at("Mijn bestanden/b.txt")->id, item_of_node(b.id)->id);
  EXPECT_TRUE(exists("Mijn bestanden/b.txt"));
  EXPECT_EQ(text_value("SELECT previous_path FROM transfer_activity WHERE name = 'b.txt'"),
            "Mijn bestanden/Archive/b.txt");
}

TEST_F(PullRules, NewFilesAndChangedContentFollowTheLocalStateAndPin) {
  // Placement: empty, all-local, and save-space without a pin.
  const auto empty = server_.create_file(root_node_, "empty.txt", "", by_other());
  const auto local = server_.create_file(root_node_, "local.txt", "abc", by_other());
  ASSERT_TRUE(pull(personal_));
  shared_->policy.replace(std::make_shared<const policy::EvictionSettings>(
      policy::EvictionSettings{.save_space = true}));
  const auto online = server_.create_file(root_node_, "online.txt", "abc", by_other());
  ASSERT_TRUE(pull(personal_));
  auto queued = [&](const std::string& node_id) {
    return int_value(fmt::format(
        "SELECT count(*) FROM queue_download WHERE item_id = (SELECT id FROM items WHERE "
        "node_id = {})",
        blob(node_id)));
  };
  EXPECT_EQ(item_of_node(empty.id)->local_state, store::LocalState::Hydrated);
  EXPECT_EQ(queued(empty.id), 0);
  EXPECT_EQ(queued(local.id), 1);
  EXPECT_EQ(queued(online.id), 0);
  EXPECT_EQ(item_of_node(online.id)->local_state, store::LocalState::Placeholder);

  // Changes: a Hydrated file by its version only; a Placeholder by version, size or time.
  exec(
      fmt::format("UPDATE items SET local_state = 1 WHERE node_id = {}; DELETE FROM "
                  "queue_download;",
                  blob(local.id)));
  ds::Json touched = node(local.id);
  touched["modified_at"] = "2030-01-01T00:00:00.000000Z";
  ds::Json unversioned = node(online.id);
  unversioned["current_version_id"] = nullptr;
  unversioned["modified_at"] = "2030-01-01T00:00:00.000000Z";
  serve(kChanges,
        changes_page({{"update", touched}, {"update", unversioned}}, seq() + 1, seq() + 2));
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(queued(local.id), 0);
  EXPECT_NE(item_of_node(local.id)->mtime, 1893456000000000);
  EXPECT_FALSE(item_of_node(online.id)->version_id);
  EXPECT_EQ(item_of_node(online.id)->mtime, 1893456000000000);
  EXPECT_EQ(stat_local(root_ / "Mijn bestanden/online.txt")->mtime, 1893456000000000);

  exec(fmt::format("UPDATE spaces SET cursor = {} WHERE id = {}", seq(), blob(personal_)));
  server_.update_file(local.id, "new", by_other());
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(queued(local.id), 1);
}

TEST_F(PullRules, ANameIsTakenByItsExactBytesAndAdoptionNeedsTheSameKind) {
  // A sibling differing only in case is no occupant.
  server_.create_file(root_node_, "X.txt", "upper", by_other());
  ASSERT_TRUE(pull(personal_));
  server_.create_file(root_node_, "x.txt", "lower", by_other());
  ASSERT_TRUE(pull(personal_));
  EXPECT_TRUE(item_at("Mijn bestanden/X.txt"));
  EXPECT_TRUE(item_at("Mijn bestanden/x.txt"));
  EXPECT_FALSE(exists("Mijn bestanden/X (2).txt"));

  // This device's node of another kind is no upload of the local item: the folder moves aside.
  std::filesystem::create_directories(root_ / "Mijn bestanden/F");
  const auto file = server_.create_file(root_node_, "F", "a file", by_this());
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(item_of_node(file.id)->kind, store::ItemKind::File);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "Mijn bestanden/F (2)"));
  EXPECT_FALSE(item_at("Mijn bestanden/F (2)")->node_id);
}

TEST_F(PullRules, ContentThatCannotBeReadCountsAsOther) {
  // A local-only file whose content is a staged file that is gone.
  write("Mijn bestanden/s.txt", "12345");
  const auto st = stat_local(root_ / "Mijn bestanden/s.txt");
  exec(fmt::format(
      "INSERT INTO items (id, space_id, parent_id, name, kind, size, mtime, local_state, file_id, "
      "local_size, local_mtime) VALUES (500, {0}, {1}, 's.txt', 1, 5, {2}, 2, {3}, 5, {2});"
      "INSERT INTO staged (item_id, file, size, mtime, shell_has) VALUES (500, 'missing', 5, 0, "
      "1);",
      blob(personal_), *space_of(personal_)->root_item_id, st->mtime,
      static_cast<std::int64_t>(*st->file_id)));
  const auto node_info = server_.create_file(root_node_, "s.txt", "12345", by_other());
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(read("Mijn bestanden/s (conflict from laptop, 2024-05-06 14.07).txt"), "12345");
  EXPECT_NE(item_of_node(node_info.id)->id, 500);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 1);
}

TEST_F(PullRules, ADeletedWaitingItemEmptiesTheCachesBeforeAChildOfItArrives) {
  // An item a snapshot left waiting for its parent node P.
  const auto f = server_.create_folder(root_node_, "W", by_other());
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
      "(600, {0}, {1}, -1, 'W', 0, 0);"
      "INSERT INTO pending_parents (item_id, parent_node_id) VALUES (600, "
      "x'0f000000000040008000000000000009');",
      blob(personal_), blob(f.id)));
  ds::Json child = node(f.id);
  child["id"] = "0f000000-0000-4000-8000-000000000010";
  child["parent_id"] = f.id;
  child["name"] = "child";
  ds::Json gone = node(f.id);
  gone["deleted_at"] = "2024-05-06T12:00:00.000000Z";
  serve(kChanges, changes_page({{"create", child}, {"delete", gone}, {"create", child}}, seq() + 1,
                               seq() + 3));
  server_.clear_requests();
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE id = 600"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'child'"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM pending_parents"), 0);
  // The second child's parent is unknown: the pull goes on with a snapshot.
  EXPECT_EQ(server_.requests("GET", kTree).size(), 1u);
}

// A folder whose rows here went elsewhere (a move into another space takes them) while another
// device moved it within the space: the move is its only change in the feed, and what it holds
// comes by reading the space whole.
TEST_F(PullRules, AFolderThisDeviceDidNotKnowComesWithWhatItHoldsWhenAMoveBringsIt) {
  const auto d = server_.create_folder(root_node_, "D", by_other());
  const auto s = server_.create_folder(d.id, "S", by_other());
  const auto f = server_.create_file(s.id, "f.txt", "in S", by_other());
  ASSERT_TRUE(pull(personal_));
  const std::int64_t d_item = item_of_node(d.id)->id;
  {
    store::Tx tx = shared_->db->lock();
    ASSERT_TRUE(store::delete_subtree_rows(tx.connection(), d_item));
  }
  std::filesystem::remove_all(root_ / "Mijn bestanden" / "D");
  server_.move_node(d.id, root_node_, std::string("E"), by_other());

  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();
  for (const auto& [rel, node] : {std::pair{"Mijn bestanden/E", d.id},
                                  {"Mijn bestanden/E/S", s.id},
                                  {"Mijn bestanden/E/S/f.txt", f.id}}) {
    SCOPED_TRACE(rel);
    const auto row = item_at(rel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->node_id, uuid(node));
  }
  EXPECT_TRUE(exists("Mijn bestanden/E/S"));
}

TEST_F(PullRules, EventsAndTheRescanFlagComeAfterTheLockIsReleased) {
  // A sink that reads the database from the thread that delivers: under the page's lock it
  // could never get it.
  class ReadingSink final : public events::NullEventSink {
   public:
    explicit ReadingSink(store::StateDb& db) : db_(db) {}
    void item_changed(const ConnectionId&, const store::Item&) override {
      store::Tx tx = db_.lock();
      read = store::query_value<std::int64_t>(tx.connection(), "SELECT count(*) FROM items")
                 .value_or(-1);
    }
    std::int64_t read = 0;

   private:
    store::StateDb& db_;
  };
  auto sink = std::make_shared<ReadingSink>(*shared_->db);
  shared_->events->replace(sink);
  std::filesystem::create_symlink("/", root_ / "Mijn bestanden/link");
  server_.create_file(root_node_, "link", "x", by_other());
  shared_->rescan_requested = false;
  ASSERT_TRUE(pull(personal_));
  EXPECT_GT(sink->read, 0);
  // The link set aside changed the sync root behind the scan's back.
  EXPECT_TRUE(shared_->rescan_requested.load());
}

TEST_F(PullRules, ANodeOrParentWhoseItemLiesInAnotherSpaceIsRefused) {
  const auto design = server_.add_space(ds::SpaceKind::Team, "Design");
  server_.set_member(design.id, user_.id, ds::Permission::Write);
  const auto theirs = server_.create_folder(design.root_node_id, "theirs", by_other());
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(pull(design.id));
  const auto mine = server_.create_folder(root_node_, "mine", by_other());
  // Claimed for the personal space: the team's folder itself, and a child under it.
  ds::Json moved = node(theirs.id);
  moved["space_id"] = personal_;
  moved["parent_id"] = root_node_;
  ds::Json child = node(mine.id);
  child["parent_id"] = theirs.id;
  for (const ds::Json& n : {moved, child}) {
    serve(kChanges, changes_page({{"move", n}}, seq() + 1, seq() + 1));
    auto pulled = pull(personal_);
    ASSERT_FALSE(pulled);
    EXPECT_NE(pulled.error().text().find("change belongs to another space"), std::string::npos)
        << pulled.error().text();
  }
  EXPECT_TRUE(exists("Team folders/Design/theirs"));
  EXPECT_FALSE(exists("Team folders/Design/theirs/mine"));
}

TEST_F(PullRules, AWaitingItemPlacedByALaterChangeIsNoMoveToJournal) {
  const auto w = server_.create_folder(root_node_, "W", by_other());
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
      "(600, {0}, {1}, -1, 'W', 0, 0);"
      "INSERT INTO pending_parents (item_id, parent_node_id) VALUES (600, {2});",
      blob(personal_), blob(w.id), blob(root_node_)));
  serve(kChanges, changes_page({{"move", node(w.id)}}, seq() + 1, seq() + 1));
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(int_value("SELECT parent_id FROM items WHERE id = 600"),
            *space_of(personal_)->root_item_id);
  EXPECT_EQ(mode("Mijn bestanden/W"), 0755);
  EXPECT_EQ(int_value("SELECT count(*) FROM pending_parents"), 0);
  EXPECT_EQ(activity("W"), 0);
}

TEST_F(PullRules, TheFinishDropsRowsOfGoneItemsAndLeavesAnotherSpacesRows) {
  const auto design = server_.add_space(ds::SpaceKind::Team, "Design");
  ASSERT_TRUE(reconcile());
  // 700 is gone; 701 lies in another space, although its parent node has an item here.
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
      "(701, {0}, x'0f000000000040008000000000000021', -1, 'elsewhere', 0, 0);"
      "INSERT INTO pending_parents (item_id, parent_node_id) VALUES (700, {1}), (701, {1});",
      blob(design.id), blob(root_node_)));
  ASSERT_TRUE(finish_snapshot(*shared_, *space_of(personal_), seq(), 99));
  EXPECT_EQ(text_value("SELECT group_concat(item_id) FROM pending_parents"), "701");
  EXPECT_EQ(int_value("SELECT parent_id FROM items WHERE id = 701"), -1);
  EXPECT_FALSE(exists("Mijn bestanden/elsewhere"));
}

// A snapshot's tree was read before this device's uploads made their nodes, and its finish comes
// after the uploads ended: the nodes are not in that tree, yet nothing of them is gone. A new
// file stays, and so do a new folder and the file in it, on disk and in the rows.
TEST_F(PullRules, WhatAnUploadMadeDuringASnapshotStays) {
  write("Mijn bestanden/new.txt", "mine");
  write("Mijn bestanden/Made/in.txt", "mine too");
  ASSERT_TRUE(full_scan_job(*shared_));
  std::int64_t generation = 0;
  {
    // The snapshot starts and its tree pages report every node the server holds by then.
    store::Tx tx = shared_->db->lock();
    auto bumped = store::bump_meta_counter(tx.connection(), "remote_gen");
    ASSERT_TRUE(bumped) << bumped.error().text();
    generation = *bumped;
  }
  exec(fmt::format("UPDATE items SET remote_gen = {} WHERE node_id IS NOT NULL", generation));
  // The uploads end as they would: each node made, parents first, and the files synced.
  const auto made = [&](const std::string& rel, const ds::NodeInfo& node) {
    auto parsed = wire::node_from_json_value(this->node(node.id));
    ASSERT_TRUE(parsed) << parsed.error().text();
    const auto item = item_at(rel);
    ASSERT_TRUE(item) << rel;
    store::Tx tx = shared_->db->lock();
    events::ItemChangeList changes;
    ASSERT_TRUE(apply_created_node(*shared_, tx.connection(), item->id, *parsed, changes));
  };
  made("Mijn bestanden/new.txt", server_.create_file(root_node_, "new.txt", "mine", by_this()));
  const auto folder = server_.create_folder(root_node_, "Made", by_this());
  made("Mijn bestanden/Made", folder);
  made("Mijn bestanden/Made/in.txt",
       server_.create_file(folder.id, "in.txt", "mine too", by_this()));
  exec("UPDATE items SET local_state = 1 WHERE local_state = 2; DELETE FROM queue_upload");

  ASSERT_TRUE(finish_snapshot(*shared_, *space_of(personal_), seq(), generation));
  EXPECT_EQ(read("Mijn bestanden/new.txt"), "mine");
  EXPECT_EQ(read("Mijn bestanden/Made/in.txt"), "mine too");
  for (const char* rel :
       {"Mijn bestanden/new.txt", "Mijn bestanden/Made", "Mijn bestanden/Made/in.txt"}) {
    EXPECT_TRUE(item_at(rel)) << rel;
  }
}

TEST_F(PullRules, AFinishWithoutAPositionStoresCursorZero) {
  exec(fmt::format("UPDATE spaces SET synced_once = 0, cursor = 9 WHERE id = {}", blob(personal_)));
  ASSERT_TRUE(finish_snapshot(*shared_, *space_of(personal_), std::nullopt, 99));
  EXPECT_EQ(space_of(personal_)->cursor, 0);
  EXPECT_TRUE(space_of(personal_)->synced_once);
}

}  // namespace
}  // namespace zimbrel::core::engine
