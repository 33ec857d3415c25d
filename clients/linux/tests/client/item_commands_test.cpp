// pin, unpin, online-only, hydrate and free on items the state database knows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/connection_dirs.hpp"
#include "client_run.hpp"
#include "db_values.hpp"
#include "store/engine_lock.hpp"
#include "store/state_db.hpp"
#include "values/uuid.hpp"

namespace zimbrel::client::testing {
namespace {

// A personal space "Mine" with its root item 1, a file (5) and a folder (6) below it.
constexpr std::string_view kRows =
    "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) VALUES "
    "(x'01010101010101010101010101010101', 0, 'Mine', 1, x'02020202020202020202020202020202', "
    "'Mine');"
    "INSERT INTO items (id, space_id, name, kind) VALUES "
    "(1, x'01010101010101010101010101010101', 'Mine', 0);"
    "UPDATE spaces SET root_item_id = 1;"
    "INSERT INTO items (id, space_id, parent_id, name, kind, size, mtime) VALUES "
    "(5, x'01010101010101010101010101010101', 1, 'f.txt', 1, 30, 1000),"
    "(6, x'01010101010101010101010101010101', 1, 'Sub', 0, 0, 0);";

class ItemCommandsTest : public ClientRunTest {
 protected:
  void SetUp() override {
    id_ = add_account("A", "one");
    ASSERT_FALSE(id_.empty());
    auto db = core::store::open_state_db(state_db(), false);
    ASSERT_TRUE(db) << db.error().text();
    core::store::Tx tx = (*db)->lock();
    auto done = tx.connection().execute_batch(kRows);
    ASSERT_TRUE(done) << done.error().text();
  }
  std::filesystem::path state_db() const {
    return core::api::connection_dir(home(), *core::Uuid::parse(id_)) / "state.db";
  }
  std::string pin_of(int item) const {
    auto db = core::store::open_state_db(state_db(), true);
    EXPECT_TRUE(db);
    core::store::Tx tx = (*db)->lock();
    auto value = zimbrel::testing::int_of(
        tx.connection(), "SELECT pin FROM items WHERE id = " + std::to_string(item));
    return value ? std::to_string(*value) : "none";
  }
  // The commands waiting for the engine process, oldest first: "kind:arg" or "kind:-".
  std::string commands() const {
    auto db = core::store::open_state_db(state_db(), true);
    EXPECT_TRUE(db);
    core::store::Tx tx = (*db)->lock();
    auto text = zimbrel::testing::text_of(
        tx.connection(),
        "SELECT ifnull(group_concat(kind || ':' || ifnull(arg, '-'), ' '), '') "
        "FROM (SELECT kind, arg FROM commands ORDER BY id)");
    return text.value_or("none");
  }
  std::string id_;
};

TEST_F(ItemCommandsTest, PinsFollowTheWordAndPathsResolveToItems) {
  const std::string file = (root("A") / "Mine" / "f.txt").string();
  const std::string folder = (root("A") / "Mine" / "." / "Sub").string();
  // online-only marks the item and frees nothing now: it says when its files go.
  const std::string all_local_note =
      folder +
      " is online-only, but this connection keeps every file local: its files are freed only in "
      "save-space mode ('zimbrel-drive-client mode " +
      id_.substr(0, 8) +
      " save-space'), once they have not been used for a while; 'zimbrel-drive-client free "
      "FILE' frees one now\n";
  const std::string save_space_note =
      file +
      " is online-only: its files are freed once they have not been used for a while; "
      "'zimbrel-drive-client free FILE' frees one now\n";
  struct Case {
    std::string word;
    std::string path;
    int item;
    std::string pin;  // Inherit 0, AlwaysLocal 1, OnlineOnly 2
    std::string out = "";
    bool save_space = false;
  } cases[] = {
      {"pin", file, 5, "1"},
      {"online-only", folder, 6, "2", all_local_note},
      {"unpin", file, 5, "0"},
      {"pin", root("A").string() + "/Mine/Sub/", 6, "1"},
      {"online-only", file, 5, "2", save_space_note, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + c.path);
    if (c.save_space) {
      ASSERT_EQ(run({"mode", id_, "save-space"}).status, 0);
    }
    Outcome o = run({c.word, c.path});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(pin_of(c.item), c.pin);
  }
  Outcome unknown = run({"pin", file + "2"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, error_line(file + "2 is not known to the sync engine (yet)"));
}

TEST_F(ItemCommandsTest, ConflictsListsTheRowsNewestFirstWithTheKindsName) {
  {
    auto db = core::store::open_state_db(state_db(), false);
    ASSERT_TRUE(db);
    core::store::Tx tx = (*db)->lock();
    ASSERT_TRUE(tx.connection().execute_batch(
        "INSERT INTO conflicts (id, item_id, kind, original_path, copy_path, created_at, resolved) "
        "VALUES (1, 5, 0, 'Mine/f.txt', 'Mine/f (conflict).txt', 10, 0),"
        "(2, NULL, 2, 'Mine/g\x1b.txt', 'Mine/g (conflict).txt', 20, 0),"
        "(3, NULL, 1, 'Mine/old.txt', 'Mine/old (conflict).txt', 30, 1),"
        "(4, NULL, 1, 'Mine/ro.txt', 'Mine/ro (conflict).txt', 40, 0);"));
  }
  Outcome o = run({"conflicts"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "4  ReadOnly  Mine/ro.txt -> Mine/ro (conflict).txt\n"
            "2  DeleteEdit  Mine/g\\x1b.txt -> Mine/g (conflict).txt\n"
            "1  EditEdit  Mine/f.txt -> Mine/f (conflict).txt\n");
}

TEST_F(ItemCommandsTest, RemoveWithoutKeepFilesLeavesUnsyncedFilesAndNamesThem) {
  std::filesystem::create_directories(root("A") / "Mine");
  const auto fresh = root("A") / "Mine" / "fresh.txt";
  { std::ofstream(fresh) << "not uploaded"; }
  Outcome removed = run({"remove-account", id_.substr(0, 8)});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + id_ + "\n");
  EXPECT_EQ(removed.err,
            "kept        kept " + fresh.string() + ": its changes were never uploaded\n");
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(run({"list"}).out, "");
}

TEST_F(ItemCommandsTest, HydrateAndFreeWithTheEngineHereAndInADaemon) {
  const std::string file = (root("A") / "Mine" / "f.txt").string();
  Outcome here = run({"hydrate", file});
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(here.out, "");

  auto daemon = start_daemon(1);
  daemon->read_line();
  Outcome hydrated = run({"hydrate", file});
  EXPECT_EQ(hydrated.status, 0) << hydrated.err;
  EXPECT_EQ(hydrated.out, "");
  EXPECT_EQ(hydrated.err, "");
  Outcome freed = run({"free", file});
  EXPECT_EQ(freed.status, 1);
  EXPECT_EQ(freed.out, "");
  EXPECT_EQ(freed.err, error_line(kFreeElsewhere));
  stop_daemon(*daemon);
}

}  // namespace
}  // namespace zimbrel::client::testing

namespace zimbrel::client::testing {
namespace {

// This test process holds the engine lock, as a daemon would: every command works read-side.
// What the engine must do lands in the commands table for it; what needs the engine here fails.
TEST_F(ItemCommandsTest, WithTheEngineLockHeldElsewhereCommandsQueueOrFail) {
  auto lock =
      core::store::take_engine_lock(core::api::connection_dir(home(), *core::Uuid::parse(id_)));
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE(*lock);
  const std::string before = commands();
  const std::string file = (root("A") / "Mine" / "f.txt").string();
  // What only the engine's process can do is refused with the way out: the command that works
  // beside it, or stopping it.
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
    std::string queued;  // the commands added since the lock was taken
    std::string out = "";
  } cases[] = {
      {{"sync-now"}, 0, "", "1:-"},
      // The command is sent before the wait finds no engine to wait for.
      {{"sync-now", id_.substr(0, 8), "--wait"}, 1, error_line(kWaitElsewhere), "1:- 1:-"},
      // Returns at once: the engine process fetches the file on its own time.
      {{"hydrate", file}, 0, "", "1:- 1:- 3:5"},
      {{"free", file}, 1, error_line(kFreeElsewhere), "1:- 1:- 3:5"},
      {{"search", id_.substr(0, 8), "f"}, 1, error_line(kSearchElsewhere), "1:- 1:- 3:5"},
      {{"remove-account", id_.substr(0, 8)}, 1, error_line(kRemoveElsewhere), "1:- 1:- 3:5"},
      // Marked here; only the engine's process frees, and free works only without it.
      {{"online-only", file},
       0,
       "",
       "1:- 1:- 3:5 2:-",
       file +
           " is online-only, but this connection keeps every file local: its files are freed "
           "only in save-space mode ('zimbrel-drive-client mode " +
           id_.substr(0, 8) +
           " save-space'), once they have not been used for a while; with the daemon stopped, "
           "'zimbrel-drive-client free FILE' frees one now\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    Outcome o = run(c.words);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(commands(), before.empty() ? c.queued : before + " " + c.queued);
  }
  Outcome status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.out.ends_with("  (daemon running elsewhere)\n")) << status.out;
}

}  // namespace
}  // namespace zimbrel::client::testing
