/*
 * Runs read_space against a test drive server and a state database in a temporary directory, and
 * checks how it picks between the change feed and a tree snapshot. RecordingApplier takes the
 * pages in place of the engine: it logs each call with the stored state it met, then writes the
 * cursor and synced_once that the reader goes on from. A test creates server files, sets page caps
 * or fault rules and adds the spaces row before it calls read(), since the fixture's setup leaves
 * the table without one. The outcome is judged from the applier's log, the requests the server
 * received and the row afterwards.
 */
#include "engine/pull/space_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "drive_server.hpp"
#include "runtime/runtime.hpp"
#include "store/settings.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::engine {
namespace {

namespace ds = zimbrel::testing::drive_server;
using remote::ChangesResponse;
using remote::RemoteClient;
using remote::TreeResponse;
using store::SpaceRow;
using store::StateDb;
using store::Tx;

// What the engine would do with the pages, reduced to what the reading relies on: the feed's
// cursor stored in the page's own transaction, the snapshot's finish storing its position and
// synced_once. Every call is logged together with the stored state it saw.
class RecordingApplier : public SpacePageApplier {
 public:
  explicit RecordingApplier(StateDb& db) : db_(db) {}

  // The log line is written before the transaction, so it shows the cursor left by the previous
  // page. The hook runs between the two, once stored() has let go of its lock, and may therefore
  // lock the database itself. What it writes to other columns survives, as the page sets just the
  // cursor.
  Result<void> apply_change_page(const SpaceRow& space, const ChangesResponse& page) override {
    log.push_back(
        fmt::format("changes {} next={} {}", page.changes.size(), page.next_cursor, stored()));
    if (on_change_page) on_change_page();
    return db_.transaction([&](Tx& tx) {
      // The column is signed while feed cursors are unsigned, so a value above the signed maximum
      // is stored as a negative number.
      return store::set_space_column(tx.connection(), "cursor", space.id,
                                     static_cast<std::int64_t>(page.next_cursor));
    });
  }

  // Writes nothing to the database, so a cursor that moves during a snapshot could not have come
  // from a tree page.
  Result<void> apply_tree_page(const SpaceRow&, const TreeResponse& page,
                               std::int64_t generation) override {
    log.push_back(fmt::format("tree {} gen={} seq={} {}", page.nodes.size(), generation,
                              page.changelog_seq, stored()));
    // The refused page is already in the log, so a test can still see that it was handed over.
    if (fail_tree_page) return fail(CoreError::invalid_input("refused"));
    return {};
  }

  // Cursor and synced_once are set in one transaction, so the space is not marked synced without
  // the position its feed continues from. A missing position is logged and stored as 0.
  Result<void> finish_snapshot(const SpaceRow& space, std::optional<std::uint64_t> snapshot_seq,
                               std::int64_t generation) override {
    log.push_back(fmt::format("finish seq={} gen={}", snapshot_seq.value_or(0), generation));
    return db_.transaction([&](Tx& tx) -> Result<void> {
      auto cursor = store::set_space_column(tx.connection(), "cursor", space.id,
                                            static_cast<std::int64_t>(snapshot_seq.value_or(0)));
      if (!cursor) return cursor;
      return store::set_space_column(tx.connection(), "synced_once", space.id, 1);
    });
  }

  // One line per call, in call order; tests compare it whole, so an extra, missing or misplaced
  // call fails them.
  std::vector<std::string> log;
  // Runs for every change page; a hook meant for one page has to keep count itself.
  std::function<void()> on_change_page;
  bool fail_tree_page = false;

 private:
  // The stored cursor, synced_once and remote_gen as the call finds them.
  std::string stored() {
    // One lock covers both reads, so the generation and the row belong to the same moment.
    Tx tx = db_.lock();
    auto gen =
        store::read_setting(tx.connection(), "SELECT value FROM meta WHERE key = ?1", "remote_gen");
    auto rows = store::select_spaces(tx.connection());
    // A failed read or an empty table gives "?", which matches no expected log line and so fails
    // the comparison.
    if (!gen || !rows || rows->empty()) return "?";
    // Takes the first row, which is enough because the tests keep at most one space. A remote_gen
    // that was not stored yet prints as "-", which tells it apart from a number.
    return fmt::format("[cursor={} synced={} remote_gen={}]", rows->front().cursor,
                       rows->front().synced_once ? 1 : 0, gen->value_or("-"));
  }

  StateDb& db_;
};

class SpaceReaderTest : public ::testing::Test {
 protected:
  // Builds everything except the spaces row, because cursor and synced_once are what decide how a
  // reading starts and each test picks its own.
  void SetUp() override {
    user_ = server_.add_user("ann@example.com", "secret");
    device_ = server_.add_device(user_.id);
    space_ = *server_.space(user_.personal_space_id);
    space_id_ = *Uuid::parse(space_.id);
    auto db = store::open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    applier_ = std::make_unique<RecordingApplier>(*db_);
    auto url = remote::normalize_server_url(server_.base_url());
    ASSERT_TRUE(url) << url.error().text();
    auto client = remote::build_remote_client(*url, device_.token, {});
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
  }

  // The cursor is signed so that a test can store a negative one. A second call needs the earlier
  // row deleted first, since the id is the same each time.
  void add_row(std::int64_t cursor, bool synced_once, bool removing = false) {
    Tx tx = db_->lock();
    auto st = tx.prepare(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir, cursor, "
        "synced_once, removing) VALUES (?1, 0, 'Personal', 1, ?2, 'Personal', ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    const Uuid root = *Uuid::parse(space_.root_node_id);
    st->bind(1, std::span<const std::uint8_t>(space_id_.bytes))
        .bind(2, std::span<const std::uint8_t>(root.bytes))
        .bind(3, cursor)
        .bind(4, synced_once ? 1 : 0)
        .bind(5, removing ? 1 : 0);
    ASSERT_TRUE(st->execute());
  }

  // Gives nullopt both when there is no row and when loading fails, though the latter also fails
  // the test. Callers dereference the result directly, so the row has to exist.
  std::optional<SpaceRow> row() {
    Tx tx = db_->lock();
    auto loaded = store::load_space(tx.connection(), space_id_);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }

  // Each file adds one change to the feed. A tree answer holds one node more than the files: two
  // files give three nodes.
  void files(int n) {
    for (int i = 0; i < n; ++i) {
      server_.create_file(space_.root_node_id, "f" + std::to_string(i), "x");
    }
  }

  // Asks the server again, because space_ is a copy taken during setup and does not follow later
  // changes.
  std::uint64_t server_seq() { return server_.space(space_.id)->changelog_seq; }

  // Blocks until the reading has ended, so log, row and requests can be checked straight after it.
  Result<void> read() {
    return runtime_.block_on(read_space(*client_, *db_, *applier_, space_id_));
  }

  // The feed requests made, without "/api/v1/spaces/{id}/".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    const std::string prefix = "/api/v1/spaces/" + space_.id + "/";
    for (const auto& r : server_.requests("GET", "/spaces/*/*")) {
      // A target outside this space stays whole, so a request for the wrong space shows up in the
      // comparison.
      out.push_back(r.target.starts_with(prefix) ? r.target.substr(prefix.size()) : r.target);
    }
    return out;
  }

  static std::string changes(std::uint64_t cursor) {
    return fmt::format("changes?cursor={}&limit=1000", cursor);
  }

  // A fault rule answering feed requests with `body`.
  void answer_feed(std::string body, int times = 1) {
    // The body replaces the server's whole answer. Rules added one after another are used up in
    // that order, so two calls with one use each script two successive pages.
    server_.add_fault({.method = "GET",
                       .path = "/spaces/*/changes",
                       .times = times,
                       .fault = ds::Fault::raw(std::move(body))});
  }
  void answer_tree(std::string body, int times = 1) {
    server_.add_fault({.method = "GET",
                       .path = "/spaces/*/tree",
                       .times = times,
                       .fault = ds::Fault::raw(std::move(body))});
  }
  // Feed answers with snapshot_required set, their changes kept.
  void feed_asks_for_snapshots(int times) {
    server_.add_fault({.method = "GET",
                       .path = "/spaces/*/changes",
                       .times = times,
                       .fault = ds::Fault::rewrite([](const std::string& body) {
                         // Just the flag is changed; cursor and changes stay as the server sent
                         // them, which lets a test prove that such a page is dropped.
                         auto j = nlohmann::json::parse(body);
                         j["snapshot_required"] = true;
                         return j.dump();
                       })});
  }

  // Members are destroyed in reverse order: the runtime goes first, the applier before the
  // database it refers to, and the database before the directory holding its file.
  ds::DriveServer server_;
  ds::UserInfo user_;
  ds::DeviceInfo device_;
  ds::SpaceInfo space_;
  Uuid space_id_;
  zimbrel::testing::TempDir dir_;
  std::shared_ptr<StateDb> db_;
  std::shared_ptr<RemoteClient> client_;
  std::unique_ptr<RecordingApplier> applier_;
  common::Runtime runtime_;
};

TEST_F(SpaceReaderTest, AFirstReadingTakesASnapshotPageByPageThenFollowsTheFeed) {
  files(3);
  // Three files make four nodes, so a cap of 2 gives two tree pages.
  server_.set_page_caps({.tree = 2});
  const std::uint64_t seq = server_seq();
  add_row(0, false);
  auto done = read();
  ASSERT_TRUE(done) << done.error().text();
  // remote_gen is raised before the first page; the cursor moves only with the finish.
  EXPECT_EQ(applier_->log,
            (std::vector<std::string>{
                fmt::format("tree 2 gen=1 seq={} [cursor=0 synced=0 remote_gen=1]", seq),
                fmt::format("tree 2 gen=1 seq={} [cursor=0 synced=0 remote_gen=1]", seq),
                fmt::format("finish seq={} gen=1", seq),
                fmt::format("changes 0 next={} [cursor={} synced=1 remote_gen=1]", seq, seq)}));
  const auto made = requests();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0], "tree?limit=5000");
  EXPECT_TRUE(made[1].starts_with("tree?limit=5000&page_token=s")) << made[1];
  EXPECT_NE(made[1].find("%3A2"), std::string::npos) << made[1];  // the token's ':' encoded
  EXPECT_EQ(made[2], changes(seq));
  EXPECT_EQ(row()->cursor, static_cast<std::int64_t>(seq));
  EXPECT_TRUE(row()->synced_once);
}

// Five changes at two per page make pages ending at seqs[1], seqs[3] and seqs[4]. The requests
// therefore carry 0, seqs[1] and seqs[3], and the last page, with nothing after it, causes no
// further request.
TEST_F(SpaceReaderTest, ChangePagesAreAskedWithTheCursorEachPageStored) {
  add_row(0, true);
  files(5);
  server_.set_page_caps({.changes = 2});
  std::vector<std::uint64_t> seqs;
  for (const auto& c : server_.changes(space_.id)) seqs.push_back(c.seq);
  ASSERT_EQ(seqs.size(), 5u);
  ASSERT_TRUE(read());
  EXPECT_EQ(requests(), (std::vector<std::string>{changes(0), changes(seqs[1]), changes(seqs[3])}));
  EXPECT_EQ(applier_->log.size(), 3u);
  EXPECT_EQ(row()->cursor, static_cast<std::int64_t>(seqs[4]));

  // The next reading goes on from there.
  server_.clear_requests();
  ASSERT_TRUE(read());
  EXPECT_EQ(requests(), (std::vector<std::string>{changes(seqs[4])}));
}

// The first log line is a tree page, so the flagged answer did not reach the applier although it
// carried changes. That line's cursor=1 with synced=0 shows that the flag was cleared before the
// snapshot while the cursor stayed.
TEST_F(SpaceReaderTest, SnapshotRequiredDropsThePageClearsSyncedOnceAndKeepsTheCursor) {
  files(2);
  const std::uint64_t seq = server_seq();
  // A cursor other than 0, so that a reset of it would show before the snapshot's finish.
  add_row(1, true);
  feed_asks_for_snapshots(1);  // the answer still carries the changes
  ASSERT_TRUE(read());
  EXPECT_EQ(applier_->log,
            (std::vector<std::string>{
                fmt::format("tree 3 gen=1 seq={} [cursor=1 synced=0 remote_gen=1]", seq),
                fmt::format("finish seq={} gen=1", seq),
                fmt::format("changes 0 next={} [cursor={} synced=1 remote_gen=1]", seq, seq)}));
  EXPECT_EQ(requests(), (std::vector<std::string>{changes(1), "tree?limit=5000", changes(seq)}));
}

// The requests alternate: tree, feed, tree, feed, tree, feed. The third flagged feed answer ends
// the reading with an error instead of a fourth snapshot, so the last request is a feed request
// and remote_gen stops at 3.
TEST_F(SpaceReaderTest, AServerThatKeepsAskingGetsThreeSnapshotsThenAnError) {
  add_row(0, false);  // never synced: its first snapshot counts among the three
  feed_asks_for_snapshots(ds::kAlways);
  auto done = read();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), CoreError::Kind::Protocol);
  EXPECT_EQ(done.error().detail(), "server keeps asking for a snapshot");
  const auto made = requests();
  EXPECT_EQ(std::count(made.begin(), made.end(), "tree?limit=5000"), 3);
  EXPECT_EQ(made.back(), changes(server_seq()));
  Tx tx = db_->lock();
  auto gen =
      store::read_setting(tx.connection(), "SELECT value FROM meta WHERE key = ?1", "remote_gen");
  ASSERT_TRUE(gen);
  EXPECT_EQ(*gen, "3");
}

TEST_F(SpaceReaderTest, ALastChangePageThatAsksForASnapshotGetsItInTheSameReading) {
  files(1);
  const std::uint64_t seq = server_seq();
  add_row(0, true);
  // As the engine does for a restored folder: the page clears synced_once with its cursor.
  bool asked = false;
  applier_->on_change_page = [&] {
    // Clears the flag on the first page alone. The feed page after the snapshot runs this hook
    // too, and clearing again there would ask for yet another snapshot.
    if (std::exchange(asked, true)) return;
    Tx tx = db_->lock();
    ASSERT_TRUE(tx.execute_batch("UPDATE spaces SET synced_once = 0"));
  };
  ASSERT_TRUE(read());
  EXPECT_EQ(applier_->log,
            (std::vector<std::string>{
                fmt::format("changes 1 next={} [cursor=0 synced=1 remote_gen=-]", seq),
                fmt::format("tree 2 gen=1 seq={} [cursor={} synced=0 remote_gen=1]", seq, seq),
                fmt::format("finish seq={} gen=1", seq),
                fmt::format("changes 0 next={} [cursor={} synced=1 remote_gen=1]", seq, seq)}));
  EXPECT_TRUE(row()->synced_once);
}

// The skip lets the first tree page through and the 410 hits the second. The reader then begins
// again under generation 2, so the page already applied keeps a generation different from the one
// the finish names. That makes five requests: two tree, two tree, one feed.
TEST_F(SpaceReaderTest, SnapshotRequiredOnATreePageStartsTheSnapshotAgain) {
  files(3);
  server_.set_page_caps({.tree = 2});
  const std::uint64_t seq = server_seq();
  add_row(0, false);
  server_.add_fault({.method = "GET",
                     .path = "/spaces/*/tree",
                     .skip = 1,
                     .fault = ds::Fault::error(410, "SNAPSHOT_REQUIRED")});
  ASSERT_TRUE(read());
  EXPECT_EQ(applier_->log,
            (std::vector<std::string>{
                fmt::format("tree 2 gen=1 seq={} [cursor=0 synced=0 remote_gen=1]", seq),
                fmt::format("tree 2 gen=2 seq={} [cursor=0 synced=0 remote_gen=2]", seq),
                fmt::format("tree 2 gen=2 seq={} [cursor=0 synced=0 remote_gen=2]", seq),
                fmt::format("finish seq={} gen=2", seq),
                fmt::format("changes 0 next={} [cursor={} synced=1 remote_gen=2]", seq, seq)}));
  const auto made = requests();
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[2], "tree?limit=5000");  // the new snapshot starts without a token
}

// The same code that restarts a snapshot on a tree page goes back to the caller here: no tree
// request follows and synced_once stays set. On the feed, a snapshot is asked for by the flag in a
// normal answer.
TEST_F(SpaceReaderTest, SnapshotRequiredOnAFeedRequestIsAnOrdinaryError) {
  add_row(0, true);
  server_.add_fault({.method = "GET",
                     .path = "/spaces/*/changes",
                     .fault = ds::Fault::error(410, "SNAPSHOT_REQUIRED")});
  auto done = read();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().server_code(), ErrorCode::SnapshotRequired);
  EXPECT_TRUE(row()->synced_once);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SpaceReaderTest, ARowThatIsGoneOrBeingRemovedEndsTheReadingQuietly) {
  ASSERT_TRUE(read());  // no row at all
  add_row(0, true, true);
  ASSERT_TRUE(read());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(applier_->log.empty());

  // The row is read again before every request.
  {
    // The braces end this lock before the next read(), which needs the database itself.
    Tx tx = db_->lock();
    ASSERT_TRUE(tx.execute_batch("UPDATE spaces SET removing = 0"));
  }
  files(3);
  server_.set_page_caps({.changes = 1});
  applier_->on_change_page = [&] {
    Tx tx = db_->lock();
    ASSERT_TRUE(tx.execute_batch("UPDATE spaces SET removing = 1"));
  };
  // Three changes at one per page would take three requests. The hook marks the row during the
  // first page, so the reading stops after one and still reports success.
  ASSERT_TRUE(read());
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SpaceReaderTest, AServerThatMakesNoProgressEndsTheReading) {
  // This is a format string: doubled braces print as single ones and the lone pair takes the
  // cursor. With has_more true and no movement, a reader without a check would ask forever.
  constexpr std::string_view kStuck =
      R"({{"changes":[],"next_cursor":{},"has_more":true,"snapshot_required":false}})";
  struct Case {
    const char* name;
    std::int64_t stored;
    std::uint64_t answered;
  } cases[] = {
      {"same cursor", 4, 4},
      {"largest cursor, stored negative", -1, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Tx tx = db_->lock();
      // Both cases insert the same space id, so the previous row has to go first.
      ASSERT_TRUE(tx.execute_batch("DELETE FROM spaces"));
    }
    server_.clear_requests();
    add_row(c.stored, true);
    answer_feed(fmt::format(kStuck, c.answered), ds::kAlways);
    auto done = read();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), CoreError::Kind::Protocol);
    EXPECT_EQ(done.error().detail(), "server made no progress");
    EXPECT_EQ(requests(), (std::vector<std::string>{changes(c.answered)}));
    EXPECT_TRUE(applier_->log.empty());
    // The rule has no end of its own and would otherwise go on answering in the next case.
    server_.clear_faults();
  }
}

// What counts is the cursor, not the number of changes: 4 to 5 is a step forward. The second
// answer repeats 5, which is fine because has_more is false and nothing more will be asked.
TEST_F(SpaceReaderTest, AnEmptyPageThatMovesTheCursorIsProgress) {
  add_row(4, true);
  answer_feed(R"({"changes":[],"next_cursor":5,"has_more":true,"snapshot_required":false})");
  answer_feed(R"({"changes":[],"next_cursor":5,"has_more":false,"snapshot_required":false})");
  ASSERT_TRUE(read());
  EXPECT_EQ(requests(), (std::vector<std::string>{changes(4), changes(5)}));
  EXPECT_EQ(row()->cursor, 5);
}

// An empty token still means another page, unlike null, which ends the snapshot. In the second
// half the answer to the empty token is the empty token again, so the reader stops before applying
// that page.
TEST_F(SpaceReaderTest, AnEmptyTokenIsAskedForOnceButNotTwice) {
  add_row(0, false);
  answer_tree(R"({"nodes":[],"next_page_token":"","changelog_seq":0})");
  answer_tree(R"({"nodes":[],"next_page_token":null,"changelog_seq":0})");
  ASSERT_TRUE(read());
  auto made = requests();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[1], "tree?limit=5000&page_token=");

  {
    Tx tx = db_->lock();
    // With synced_once cleared, the next reading takes a snapshot again instead of going to the
    // feed.
    ASSERT_TRUE(tx.execute_batch("UPDATE spaces SET synced_once = 0"));
  }
  server_.clear_requests();
  applier_->log.clear();
  answer_tree(R"({"nodes":[],"next_page_token":"","changelog_seq":0})", 2);
  auto done = read();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().detail(), "server made no progress");
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"tree?limit=5000", "tree?limit=5000&page_token="}));
  EXPECT_EQ(applier_->log.size(), 1u);  // the first page only
  EXPECT_FALSE(row()->synced_once);
}

// The second page claims 99999, yet finish and the following feed request use the first page's
// position. Changes made while later pages are read come after that position, so the feed still
// delivers them; taking a later one could skip them.
TEST_F(SpaceReaderTest, TheSnapshotPositionIsTheFirstPagesChangelogSeq) {
  files(3);
  server_.set_page_caps({.tree = 2});
  const std::uint64_t seq = server_seq();
  add_row(0, false);
  server_.add_fault({.method = "GET",
                     .path = "/spaces/*/tree",
                     .skip = 1,
                     .fault = ds::Fault::rewrite([](const std::string& body) {
                       auto j = nlohmann::json::parse(body);
                       j["changelog_seq"] = 99999;
                       return j.dump();
                     })});
  ASSERT_TRUE(read());
  ASSERT_GE(applier_->log.size(), 3u);
  EXPECT_EQ(applier_->log[2], fmt::format("finish seq={} gen=1", seq));
  EXPECT_EQ(requests().back(), changes(seq));
}

// Covers a failure on each side of the applier. An answer lacking a field is refused before the
// applier sees it, so its next_cursor of 1 is not stored. An error from the applier itself comes
// back unchanged, and without a finish the space stays unsynced at cursor 0.
TEST_F(SpaceReaderTest, AFailedPageEndsTheReadingAndMovesNothing) {
  files(1);
  add_row(0, true);
  answer_feed(R"({"changes":[],"next_cursor":1,"has_more":false})");  // no snapshot_required
  auto done = read();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), CoreError::Kind::Protocol);
  EXPECT_TRUE(applier_->log.empty());
  EXPECT_EQ(row()->cursor, 0);

  {
    Tx tx = db_->lock();
    ASSERT_TRUE(tx.execute_batch("UPDATE spaces SET synced_once = 0"));
  }
  applier_->fail_tree_page = true;
  done = read();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().detail(), "refused");
  EXPECT_FALSE(row()->synced_once);
  EXPECT_EQ(row()->cursor, 0);
}

}  // namespace
}  // namespace zimbrel::core::engine
