// Commands to the engine, hydrating and freeing items, conflicts, the connection list and the
// client-facing record of an item.
#include <gtest/gtest.h>

#include "api/commands.hpp"
#include "api/session_item_record.hpp"
#include "core_api_test.hpp"
#include "engine/engine.hpp"
#include "engine_test.hpp"
#include "store/item_json.hpp"
#include "store/items.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;

// A space whose root folder is item 1, with a file and a folder below it. Kind 0 is a folder and
// kind 1 a file, so item 5 is the one that can be hydrated, while 1 and 6 cannot. Item 1 goes in
// first because the other two name it as their parent.
constexpr std::string_view kSpaceRows =
    "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) VALUES "
    "(x'01010101010101010101010101010101', 0, 'Mine', 1, x'02020202020202020202020202020202', "
    "'Mine');"
    "INSERT INTO items (id, space_id, name, kind) VALUES "
    "(1, x'01010101010101010101010101010101', 'Mine', 0);"
    "INSERT INTO items (id, space_id, parent_id, name, kind, size, mtime) VALUES "
    "(5, x'01010101010101010101010101010101', 1, 'f.txt', 1, 30, 1000),"
    "(6, x'01010101010101010101010101010101', 1, 'Sub', 0, 0, 0);";
// Shows a command as its kind and argument: "3:5" hydrates item 5, "1:-" has no argument.
// group_concat gives NULL for an empty table, which the outer coalesce turns into an empty text.
// Without an ORDER BY the order of several rows is not fixed, so the query suits tests that expect
// one row or none.
constexpr std::string_view kCommandRows =
    "SELECT coalesce(group_concat(kind || ':' || coalesce(arg, '-'), ','), '') FROM commands";
// "5:0" is item 5 queued at priority 0, the priority a user's own request gets.
constexpr std::string_view kDownloads =
    "SELECT coalesce(group_concat(item_id || ':' || priority, ','), '') FROM queue_download";
// "4:1" is a row for item 5 at generation 4 that has been called off. "none" keeps a missing row
// apart from a row of zeros, which would read "0:0".
constexpr std::string_view kDehydrateRow =
    "SELECT coalesce((SELECT generation || ':' || cancelled FROM queue_dehydrate "
    "WHERE item_id = 5), 'none')";

// SetUp writes the rows before a session is opened, and the test then picks the side: open_api()
// runs the engine in this process, while open_observer() does not, so commands have to travel as
// database rows.
class ItemOpsTest : public CoreApiTest {
 protected:
  void SetUp() override {
    CoreApiTest::SetUp();
    id_ = add_connection();
    write(id_, kSpaceRows);
  }
  // Reaches through the session's engine, so it needs open_api() first; a session opened by
  // open_observer() has no engine here to ask.
  core::engine::TransferWake& wake() { return *session(id_)->engine->wake; }

  core::ConnectionId id_;
};

// The engine's own first command is already counted when the loop starts. Of the 257 sent here,
// 256 find room and the last is dropped, which gives 1 + 256 = 257 pending. A dropped command
// still answers success, so callers cannot tell from the result whether it was queued.
TEST_F(ItemOpsTest, CommandsBeyondTheQueuesRoomAreDroppedAndTheCallSucceeds) {
  // Has to be set before open_api(), or the scan could finish and the loop start emptying the
  // queue while the test fills it.
  actions_->hold("full_pass scan");  // the run loop stays in its first command
  open_api();
  ASSERT_TRUE(actions_->wait_for("full_pass scan"));
  std::shared_ptr<api::Session> s = session(id_);
  for (int i = 0; i < 257; ++i) {
    ASSERT_TRUE(api::send_command(*s, core::store::CommandKind::SyncNow)) << i;
  }
  // The command in hand and the 256 waiting; the last was dropped and not counted.
  EXPECT_EQ(wake().pending_commands.load(), 257u);
  // With the engine in this process commands travel through memory, so the table stays empty even
  // when the queue is full.
  EXPECT_EQ(int_value(id_, "SELECT count(*) FROM commands"), 0);
  // Lets the run loop go on; the count reaches zero only if each queued command is taken off it
  // once handled.
  actions_->release("full_pass scan");
  EXPECT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));

  // A stopped engine's queue is closed: dropped too, the count taken back.
  api_->runtime().block_on(core::engine::stop_engine(*s->engine));
  EXPECT_TRUE(api::send_command(*s, core::store::CommandKind::Reload));
  EXPECT_EQ(wake().pending_commands.load(), 0u);
}

// The table is trimmed as rows are added, so it cannot grow without end while no engine reads it.
TEST_F(ItemOpsTest, CommandsForAnotherProcessKeepTheNewest1024Rows) {
  open_observer();
  std::shared_ptr<api::Session> s = session(id_);
  for (int i = 0; i < 1030; ++i) {
    ASSERT_TRUE(api::send_command(*s, core::store::CommandKind::SyncNow)) << i;
  }
  // Of ids 1 to 1030 the oldest six are gone, which leaves 7 to 1030, or 1024 rows.
  EXPECT_EQ(int_value(id_, "SELECT count(*) FROM commands"), 1024);
  EXPECT_EQ(int_value(id_, "SELECT min(id) FROM commands"), 7);
  EXPECT_EQ(int_value(id_, "SELECT max(id) FROM commands"), 1030);
  // A full table still accepts a new command: the oldest row makes way, not the new one. Hydrate
  // is stored as kind 3 with the item id as its argument.
  ASSERT_TRUE(api::send_command(*s, core::store::CommandKind::Hydrate, "5"));
  EXPECT_EQ(text_value(id_, "SELECT kind || ':' || arg FROM commands ORDER BY id DESC LIMIT 1"),
            "3:5");
}

TEST_F(ItemOpsTest, HydratingQueuesTheUsersDownloadAndTellsTheEngine) {
  open_observer();
  auto done = api_->hydrate_item(id_, 5);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(text_value(id_, kDownloads), "5:0");
  // The fixture's row sets no last_used, so a value above zero comes from this call.
  EXPECT_GT(int_value(id_, "SELECT last_used FROM items WHERE id = 5"), 0);
  EXPECT_EQ(text_value(id_, kCommandRows), "3:5");
}

// A file already here has nothing to fetch: no request stays behind that would bring it back
// once the user deletes it. Its use is still noted, so that a free racing in is taken back.
TEST_F(ItemOpsTest, HydratingAFileAlreadyHereQueuesNothing) {
  // State 1 marks the content as present, which is what makes the download needless.
  write(id_, "UPDATE items SET local_state = 1 WHERE id = 5");
  open_observer();
  auto done = api_->hydrate_item(id_, 5);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(text_value(id_, kDownloads), "");
  EXPECT_GT(int_value(id_, "SELECT last_used FROM items WHERE id = 5"), 0);
}

// Item 6 is a plain folder and item 1 the space's root folder, and both are refused for their
// kind; 77 has no row at all and is reported as missing.
TEST_F(ItemOpsTest, OnlyExistingFilesAreHydrated) {
  open_observer();
  struct Case {
    std::int64_t item;
    CoreError error;
  };
  const Case cases[] = {
      {6, CoreError::invalid_input("only files can be hydrated")},
      {1, CoreError::invalid_input("only files can be hydrated")},
      {77, CoreError::not_found("item 77")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto done = api_->hydrate_item(id_, c.item);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), c.error.kind());
    EXPECT_EQ(done.error().text(), c.error.text());
  }
  // The refusals leave no trace in the three tables a successful call may touch: no download, no
  // command and no called-off free.
  EXPECT_EQ(text_value(id_, kDownloads), "");
  EXPECT_EQ(text_value(id_, kCommandRows), "");
  EXPECT_EQ(text_value(id_, kDehydrateRow), "none");
}

// The error does not undo the request. The download row is kept although the call answers
// FileInUse, but the engine is not told, so no command row appears.
TEST_F(ItemOpsTest, AFileBeingFreedGetsItsDownloadQueuedAndAnswersInUse) {
  // A lease row stands for a free of item 5 that is under way.
  write(id_,
        "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
        "started_at, item_snapshot) VALUES (5, 'op-1', 0, 0, 0, '{}')");
  open_observer();
  auto done = api_->hydrate_item(id_, 5);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(text_value(id_, kDownloads), "5:0");
  EXPECT_EQ(text_value(id_, kCommandRows), "");
}

// Hydrating must stop a free that the folder selection may still ask for. Where the selection's
// generation has not been applied, or a free is already waiting, the item gets a row marked
// cancelled at the current generation; otherwise no row is added. The download is queued in all
// five cases.
TEST_F(ItemOpsTest, APendingFreeIsCalledOffForTheCurrentSelection) {
  struct Case {
    const char* name;
    std::string setup;
    const char* row_after;
  };
  // Without the settings the generation counts as 0, hence "0:1". At 4 against 3 applied the row
  // is "4:1". In the fourth case a waiting row of generation 2 is raised to 4 and cancelled, so
  // "2:0" becomes "4:1". The last case has no settings either, but at schema version 4 no row is
  // written where the first case gets one.
  const Case cases[] = {
      {"selection never applied", "", "0:1"},
      {"selection not yet applied",
       "INSERT INTO settings VALUES ('exclusions.folder_generation', '4'),"
       "('exclusions.folder_generation_applied', '3');",
       "4:1"},
      {"applied, no row",
       "INSERT INTO settings VALUES ('exclusions.folder_generation', '4'),"
       "('exclusions.folder_generation_applied', '4');",
       "none"},
      {"applied, a row waiting",
       "INSERT INTO settings VALUES ('exclusions.folder_generation', '4'),"
       "('exclusions.folder_generation_applied', '+4');"
       "INSERT INTO queue_dehydrate (item_id, generation, cancelled) VALUES (5, 2, 0);",
       "4:1"},
      {"schema version 4", "PRAGMA user_version = 4;", "none"},
  };
  // Read before the loop, while the version is still the one the database was created with.
  const std::string current =
      "PRAGMA user_version = " + std::to_string(int_value(id_, "PRAGMA user_version")) + ";";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left and puts the real schema version back. The case's own
    // setup comes last so that its version 4 is not overwritten.
    write(id_,
          "DELETE FROM queue_dehydrate; DELETE FROM queue_download; "
          "DELETE FROM settings WHERE key LIKE 'exclusions.%';" +
              current + c.setup);
    open_observer();
    auto done = api_->hydrate_item(id_, 5);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(text_value(id_, kDehydrateRow), c.row_after);
    EXPECT_EQ(text_value(id_, kDownloads), "5:0");
    // Drops this observer so that the next case changes the database first and then opens a fresh
    // session on it.
    api_.reset();
  }
}

// The counterpart to the observer's test: the engine is told through its in-memory queue, so no
// command row may appear.
TEST_F(ItemOpsTest, HydratingWithTheEngineHereWakesItWithoutARow) {
  open_api();
  ASSERT_TRUE(actions_->wait_for("full_pass scan"));
  ASSERT_TRUE(api_->hydrate_item(id_, 5));
  EXPECT_EQ(text_value(id_, kCommandRows), "");
  // The download worker may have taken the row already; the request itself stays.
  EXPECT_GT(int_value(id_, "SELECT last_used FROM items WHERE id = 5"), 0);
  // The count returns to zero once the run loop has handled the command.
  EXPECT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
}

TEST_F(ItemOpsTest, FreeingNeedsAnOpenSessionWithTheEngineHere) {
  open_observer();
  EXPECT_EQ(api_->free_item(id_, 5).error().kind(), CoreError::Kind::NotEngineProcess);
  EXPECT_EQ(api_->free_item(connection_id_of(0x09), 5).error().kind(), CoreError::Kind::NotFound);
  session(id_)->close();
  // This session has no engine either, yet the answer is now FileInUse: the closed flag is looked
  // at before the question of where the engine runs.
  EXPECT_EQ(api_->free_item(id_, 5).error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(api_->hydrate_item(id_, 5).error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(api_->list_conflicts(id_).error().kind(), CoreError::Kind::FileInUse);
  // Commands do not look at the flag.
  EXPECT_TRUE(api::send_command(*session(id_), core::store::CommandKind::SyncNow));
  EXPECT_EQ(text_value(id_, kCommandRows), "1:-");
}

// Frees killed part way leave their leases; every free runs in the process that holds the engine,
// so a lease none of its frees holds is such a leftover. The next free settles them first, as the
// engine's tick does, instead of refusing "file in use" until a daemon starts.
TEST_F(ItemOpsTest, LeasesLeftByFreesThatDiedAreReclaimedByTheNextFree) {
  // Items 7 and 8 have no rows of their own; the snapshot in the lease carries their name and
  // path. The leases are written before the engine starts, so no free in this process holds them.
  for (const int item : {7, 8}) {
    auto snapshot = core::store::write_item_json(core::store::Item{
        .id = item, .name = "gone.txt", .path = "Mine/gone" + std::to_string(item) + ".txt"});
    ASSERT_TRUE(snapshot);
    write(id_,
          "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
          "started_at, item_snapshot) VALUES (" +
              std::to_string(item) + ", 'killed-" + std::to_string(item) + "', 0, 0, " +
              std::to_string(item) + ", '" + *snapshot + "')");
  }
  open_api();
  ASSERT_TRUE(actions_->wait_for("full_pass scan"));

  auto freed = api_->free_item(id_, 5);
  ASSERT_FALSE(freed);
  // Not refused for the leases: the free went on to find the file not synced.
  EXPECT_EQ(freed.error().kind(), CoreError::Kind::InvalidInput) << freed.error().text();
  EXPECT_EQ(int_value(id_, "SELECT count(*) FROM eviction_leases"), 0);
}

// Ids and creation times rise together, so newest first means falling ids. Id 160 is resolved,
// which makes 159 the first row. Down to 54 there are 106 ids, six of them resolved, which fills
// the limit of 100.
TEST_F(ItemOpsTest, ConflictsAreTheNewestHundredUnresolved) {
  std::string sql =
      "INSERT INTO conflicts (id, item_id, kind, original_path, copy_path, "
      "created_at, resolved) VALUES ";
  for (int i = 1; i <= 160; ++i) {
    if (i > 1) sql += ",";
    // Every 16th is resolved: 150 unresolved in all.
    const bool resolved = i % 16 == 0;
    // Odd ids point at item 5 and even ids at none, and the kind cycles through 0, 1 and 2. Row
    // 159 therefore has item 5 and kind 0, which is EditEdit, and row 158 has no item.
    sql += "(" + std::to_string(i) + ", " + (i % 2 ? "5" : "NULL") + ", " + std::to_string(i % 3) +
           ", 'o" + std::to_string(i) + "', 'c" + std::to_string(i) + "', " +
           std::to_string(i * 1000) + ", " + (resolved ? "1" : "0") + ")";
  }
  write(id_, sql);
  open_observer();
  auto listed = api_->list_conflicts(id_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ(listed->front().id, 159);
  EXPECT_EQ(listed->front().item_id, 5);
  EXPECT_EQ(listed->front().kind, core::store::ConflictKind::EditEdit);
  EXPECT_EQ(listed->front().original_path, "o159");
  EXPECT_EQ(listed->front().copy_path, "c159");
  EXPECT_EQ(listed->front().created_at, 159000);
  EXPECT_EQ((*listed)[1].id, 158);
  EXPECT_EQ((*listed)[1].item_id, std::nullopt);
  for (std::size_t i = 1; i < listed->size(); ++i) EXPECT_LT((*listed)[i].id, (*listed)[i - 1].id);
  for (const core::events::ConflictRow& row : *listed) EXPECT_NE(row.id % 16, 0);
}

// Kinds 0 to 2 are known. Row 2 has kind 3, and that one row makes the whole call fail with a
// database error; it is not skipped, and the good row 1 is not returned alone.
TEST_F(ItemOpsTest, AConflictOfAnUnknownKindFailsTheList) {
  write(id_,
        "INSERT INTO conflicts (id, kind, original_path, copy_path, created_at) VALUES "
        "(1, 1, 'a', 'b', 0), (2, 3, 'c', 'd', 0)");
  open_observer();
  auto listed = api_->list_conflicts(id_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(core::events::fmt_conflict_kind(core::store::ConflictKind::DeleteEdit), "DeleteEdit");
}

TEST_F(ItemOpsTest, ConnectionsAreListedByIdWithTheirRecords) {
  // Added second but with the lower id, so its first place in the list shows that the order
  // follows the id and not the order of adding.
  const core::ConnectionId low = add_connection({.fill = 0x05, .email = "bob@example.com"});
  open_observer();
  auto listed = api_->list_connections();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, low);
  EXPECT_EQ(listed[0].email, "bob@example.com");
  EXPECT_EQ(listed[1].id, id_);
  EXPECT_EQ(listed[1].server_url, session(id_)->record.server_url);
  EXPECT_EQ(listed[1].server_name, "test drive");
  EXPECT_EQ(listed[1].display_name, "Ann");
  EXPECT_EQ(listed[1].sync_root, sync_root(id_));
  EXPECT_EQ(listed[1].device_id, session(id_)->record.device_id);
  EXPECT_EQ(listed[1].mode, core::SyncMode::AllLocal);
  // A text the build does not know falls back to the session's mode.
  write(id_, "INSERT OR REPLACE INTO settings VALUES ('mode', 'sideways')");
  EXPECT_EQ(api_->list_connections()[1].mode, core::SyncMode::AllLocal);
  // A closed session is still listed.
  session(id_)->close();
  EXPECT_EQ(api_->list_connections().size(), 2u);
}

class SessionItemRecordTest : public ItemOpsTest {
 protected:
  // Loads the row and builds the record under one database lock, so both see the same state. The
  // session pointer is declared before the transaction and so outlives it.
  core::Result<core::store::Item> record_of(std::int64_t item_id) {
    std::shared_ptr<api::Session> s = session(id_);
    core::store::Tx tx = s->db->lock();
    auto row = core::store::load_item(tx.connection(), item_id);
    // ASSERT_TRUE works only in functions returning void, so the check below has to leave by
    // itself before the row is dereferenced.
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return std::unexpected(CoreError::not_found("row"));
    return api::session_item_record(*s, tx.connection(), **row);
  }
};

// Each change to mode or pin shows in the next record without reopening the session. Permission 0
// on the space makes the file read-only.
TEST_F(SessionItemRecordTest, ReadSideRecordsFollowTheStoredSettings) {
  write(id_,
        "UPDATE items SET local_state = 2, local_size = 44, local_mtime = 2000 WHERE id = 5;"
        "UPDATE spaces SET permission = 0;");
  open_observer();
  auto item = record_of(5);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->path, std::filesystem::path("Mine/f.txt"));
  EXPECT_EQ(item->effective_pin, core::store::Pin::AlwaysLocal);
  EXPECT_TRUE(item->read_only);
  // The local copy's size of 44 wins over the 30 stored for the server's side.
  EXPECT_EQ(item->size, 44u);

  // The file has no pin of its own, so its effective pin follows the mode: always local before,
  // online only once space saving is on.
  ASSERT_TRUE(api_->set_mode(id_, true));
  item = record_of(5);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->effective_pin, core::store::Pin::OnlineOnly);
  // The pin goes on the root folder, item 1. The file inherits it, and an inherited pin outranks
  // the mode.
  ASSERT_TRUE(api_->set_pin(id_, 1, core::store::Pin::AlwaysLocal));
  item = record_of(5);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->effective_pin, core::store::Pin::AlwaysLocal);
}

TEST_F(SessionItemRecordTest, BothSidesGiveTheSameRecordAndNeedTheSpace) {
  open_api();
  auto here = record_of(5);
  ASSERT_TRUE(here) << here.error().text();
  // The engine is shut down and let go before the same database is opened as an observer.
  api_->shutdown_all_sessions();
  api_.reset();
  open_observer();
  auto elsewhere = record_of(5);
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_EQ(*here, *elsewhere);

  // The item's row survives this, so the failure comes from building the record and not from
  // loading the item.
  write(id_, "DELETE FROM spaces");
  auto missing = record_of(5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), CoreError::not_found("space").text());
}

}  // namespace
}  // namespace zimbrel::testing
