// Index snippets read from the test drive server into the event sink, position by position.

#include "search/index_snippets.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "drive_server_client.hpp"
#include "events/event_sink.hpp"
#include "events/event_sink_holder.hpp"
#include "runtime/runtime.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::test {
namespace {

using namespace zimbrel::testing::drive_server;
namespace drive_server = zimbrel::testing::drive_server;
using events::IndexSnippetEvent;
using search::sync_index_snippets;

// Keeps the snippet pages and resets, each with the stored position the sink saw when called.
class SnippetRecorder final : public events::NullEventSink {
 public:
  // A copy of one call's events together with the position read from the database during that
  // call.
  struct Page {
    std::vector<IndexSnippetEvent> events;
    std::int64_t stored_position = -1;
  };

  explicit SnippetRecorder(std::function<std::int64_t()> stored_position)
      : stored_position_(std::move(stored_position)) {}

  void index_snippets(const ConnectionId& connection,
                      std::span<const IndexSnippetEvent> snippets) override {
    // Reads the database: this would never return if the caller held its lock.
    const std::int64_t position = stored_position_();
    // The position is read before mu_ is taken, so the recorder never waits for the database while
    // holding its own lock.
    std::lock_guard lock(mu_);
    connection_ = connection;
    // The span only borrows the caller's events; the copy lets a test read them after the call has
    // ended.
    pages_.push_back({{snippets.begin(), snippets.end()}, position});
  }
  void index_reset(const ConnectionId& connection, const Uuid& space_id) override {
    const std::int64_t position = stored_position_();
    std::lock_guard lock(mu_);
    connection_ = connection;
    resets_.emplace_back(space_id, position);
  }

  // Returns a copy made under the lock, so the test can walk it without holding mu_.
  std::vector<Page> pages() const {
    std::lock_guard lock(mu_);
    return pages_;
  }
  std::vector<std::pair<Uuid, std::int64_t>> resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }
  std::optional<ConnectionId> connection() const {
    std::lock_guard lock(mu_);
    return connection_;
  }

 private:
  std::function<std::int64_t()> stored_position_;
  mutable std::mutex mu_;
  std::vector<Page> pages_;
  std::vector<std::pair<Uuid, std::int64_t>> resets_;
  std::optional<ConnectionId> connection_;
};

// Runs the snippet sync against a test server and a new state database in a temporary directory.
// Tests compare three traces of a run: the requests the server recorded, the calls the sink
// received and the position left in the space's row.
class IndexSnippets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    shared_ = engine::make_engine_shared({
        .db = *db,
        .remote = client_of(server_, device_.token),
        .events = std::make_shared<events::EventSinkHolder>(sink_),
        .connection_id = *Uuid::parse("0190a5e1-0000-7000-8000-00000000c0de"),
    });
    // The personal space starts as synced once, not being removed and at position 0, which is the
    // state in which a run asks for its snippets.
    add_space_row(personal_, true, false, 0);
  }

  Uuid id_of(const std::string& text) { return *Uuid::parse(text); }

  void add_space_row(const Uuid& id, bool synced_once, bool removing, std::int64_t position) {
    // The Tx holds the database lock until the function returns; a run or a position read can take
    // it only after that.
    store::Tx tx = shared_->db->lock();
    auto st = tx.prepare(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir, synced_once, "
        "snippet_cursor, removing) VALUES (?1, 0, 'S', 1, ?2, 'S', ?3, ?4, ?5)");
    ASSERT_TRUE(st.has_value());
    // Flipping the last byte gives a root id that differs from the space id, and two different
    // spaces can't end up with the same one. For example, a last byte of 0x0d becomes 0xf2.
    Uuid root = id;
    root.bytes[15] ^= 0xff;
    st->bind(1, std::span<const std::uint8_t>(id.bytes))
        .bind(2, std::span<const std::uint8_t>(root.bytes))
        .bind(3, synced_once ? 1 : 0)
        .bind(4, position)
        .bind(5, removing ? 1 : 0);
    ASSERT_TRUE(st->execute().has_value());
  }

  std::int64_t add_item(const std::string& node_id, std::string_view name) {
    store::Tx tx = shared_->db->lock();
    auto id = store::insert_item(tx.connection(),
                                 {.space_id = personal_, .node_id = id_of(node_id), .name = name});
    EXPECT_TRUE(id.has_value()) << id.error().text();
    // EXPECT lets the test continue after a failed insert, so value_or avoids reading an id that
    // isn't there.
    return id.value_or(-1);
  }

  // Takes the database lock itself, so it must not be called while the same test holds a Tx. A
  // failed query and a missing row both give -1, which keeps them apart from the starting position
  // 0.
  std::int64_t stored_position(const Uuid& space) {
    store::Tx tx = shared_->db->lock();
    auto row = store::load_space(tx.connection(), space);
    return row && *row ? (*row)->snippet_cursor : -1;
  }

  // Swaps in an empty recorder through the holder that shared_ already carries, so calls from
  // earlier runs no longer count.
  void fresh_sink() {
    sink_ = std::make_shared<SnippetRecorder>([this] { return stored_position(personal_); });
    shared_->events->replace(sink_);
  }

  // Blocks until the sync coroutine has finished, so requests, sink calls and stored position can
  // be checked right after it.
  Result<void> run() { return runtime_.block_on(sync_index_snippets(shared_)); }

  std::vector<RecordedRequest> snippet_requests() const {
    return server_.requests("GET", "/search/index-snippets");
  }
  // The whole target is compared as text, including the parameter order and the limit. Recorded
  // targets carry the /api/v1 prefix, while requests() and add_fault() are given the path without
  // it.
  static std::string target(const Uuid& space, std::uint64_t since) {
    return fmt::format("/api/v1/search/index-snippets?space_id={}&since={}&limit=1000",
                       space.to_string(), since);
  }

  // First, so it goes last: requests of the client below finish on it.
  common::Runtime runtime_;
  // With automatic snippets off, creating a file adds nothing to the feed, so a test knows exactly
  // which snippets a run can read.
  DriveServer server_{Options{.auto_index_snippets = false}};
  // The initialisers from here on use members above them: the device needs the user, and the root
  // needs the personal space. Members are initialised in declaration order, so these lines can't
  // be rearranged freely.
  UserInfo user_ = server_.add_user("ann@example.com", "pw");
  DeviceInfo device_ = server_.add_device(user_.id);
  Uuid personal_ = *Uuid::parse(user_.personal_space_id);
  std::string root_ = server_.space(user_.personal_space_id)->root_node_id;
  // Declared before shared_, so the engine state lets go of its database before the directory
  // object is destroyed.
  zimbrel::testing::TempDir dir_;
  std::shared_ptr<engine::EngineShared> shared_;
  // The callback reads shared_, which is null until SetUp() fills it, so the recorder must not be
  // called before then.
  std::shared_ptr<SnippetRecorder> sink_ =
      std::make_shared<SnippetRecorder>([this] { return stored_position(personal_); });
};

TEST_F(IndexSnippets, PageGoesToTheSinkMatchedToLocalItemsBeforeItsPositionIsStored) {
  const auto a = server_.create_file(root_, "a.txt", "a");
  const auto b = server_.create_file(root_, "b.txt", "b");
  server_.add_index_snippet(user_.personal_space_id, a.id, "about a");
  server_.add_index_snippet(user_.personal_space_id, b.id, "about b", true);
  // Only a.txt gets a local row. The event for b.id must therefore arrive with item_id and name at
  // their defaults, which is why the expected value leaves them out.
  const std::int64_t item_a = add_item(a.id, "a.txt");

  ASSERT_TRUE(run().has_value());

  const auto pages = sink_->pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].stored_position, 0);  // not yet stored when the sink saw the page
  const std::vector<IndexSnippetEvent> expected = {
      {.node_id = id_of(a.id), .item_id = item_a, .name = "a.txt", .summary = "about a"},
      {.node_id = id_of(b.id), .summary = "about b", .deleted = true},  // no local item
  };
  EXPECT_EQ(pages[0].events, expected);
  EXPECT_EQ(sink_->connection(), shared_->connection_id);
  const auto seqs = server_.index_snippets(user_.personal_space_id);
  // The position kept is the seq of the last snippet on the page, here the one for b.
  EXPECT_EQ(stored_position(personal_), static_cast<std::int64_t>(seqs.back().seq));
  ASSERT_EQ(snippet_requests().size(), 1u);
  EXPECT_EQ(snippet_requests()[0].target, target(personal_, 0));

  // The next run asks from the stored position and finds nothing new.
  ASSERT_TRUE(run().has_value());
  // An answer without snippets does not reach the sink, so the count stays at 1.
  EXPECT_EQ(sink_->pages().size(), 1u);
  EXPECT_EQ(snippet_requests().back().target, target(personal_, seqs.back().seq));
}

TEST_F(IndexSnippets, SpacesNotSyncedOnceOrBeingRemovedAreNotAsked) {
  const auto team = server_.add_space(drive_server::SpaceKind::Team, "Team");
  const auto other = server_.add_space(drive_server::SpaceKind::Team, "Other");
  // Membership gives the user access to both spaces on the server, so a missing request must come
  // from the local row's flags and not from a refusal.
  server_.set_member(team.id, user_.id, drive_server::Permission::Write);
  server_.set_member(other.id, user_.id, drive_server::Permission::Write);
  // Each row fails one condition only: the first has never been synced, the second has been synced
  // but is being removed.
  add_space_row(id_of(team.id), false, false, 0);
  add_space_row(id_of(other.id), true, true, 0);
  ASSERT_TRUE(run().has_value());
  const auto requests = snippet_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, target(personal_, 0));
}

TEST_F(IndexSnippets, AtMostTwentyRequestsPerSpaceAndRun) {
  // One snippet per page makes 25 snippets need 25 requests. The first run stops after 20 with the
  // position at seqs[19], and the next run continues with seqs[20].
  server_.set_page_caps({.snippets = 1});
  const auto f = server_.create_file(root_, "f.txt", "f");
  for (int i = 0; i < 25; ++i) server_.add_index_snippet(user_.personal_space_id, f.id, "s");
  const auto seqs = server_.index_snippets(user_.personal_space_id);

  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(snippet_requests().size(), 20u);
  EXPECT_EQ(sink_->pages().size(), 20u);
  EXPECT_EQ(stored_position(personal_), static_cast<std::int64_t>(seqs[19].seq));

  ASSERT_TRUE(run().has_value());
  // The server's record runs across both runs, so this is 20 plus 5. The last page ends the run
  // without an extra empty request.
  EXPECT_EQ(snippet_requests().size(), 25u);  // the 5 left
  EXPECT_EQ(stored_position(personal_), static_cast<std::int64_t>(seqs.back().seq));
}

TEST_F(IndexSnippets, SnapshotRequiredTellsTheSinkAndReadsAgainFromZero) {
  const auto f = server_.create_file(root_, "f.txt", "f");
  server_.add_index_snippet(user_.personal_space_id, f.id, "again");
  {
    // The block ends the Tx before run(), which needs the same database lock.
    store::Tx tx = shared_->db->lock();
    ASSERT_TRUE(store::set_space_column(tx.connection(), "snippet_cursor", personal_, 999));
  }
  ASSERT_TRUE(run().has_value());  // 999 is beyond the feed: SNAPSHOT_REQUIRED
  const auto resets = sink_->resets();
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].first, personal_);
  EXPECT_EQ(resets[0].second, 999);  // told before the position goes back to 0
  const auto requests = snippet_requests();
  // The first request asks since=999 and is refused, the sink is told, the position becomes 0, and
  // the second request reads the feed from its start within the same run.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, target(personal_, 0));
  ASSERT_EQ(sink_->pages().size(), 1u);
  EXPECT_EQ(sink_->pages()[0].stored_position, 0);
  EXPECT_EQ(sink_->pages()[0].events[0].summary, "again");
}

TEST_F(IndexSnippets, SnapshotRequiredOnTheTwentiethRequestStoresZeroAndStops) {
  // Nineteen pages that move nothing on, then SNAPSHOT_REQUIRED.
  server_.add_fault({.method = "GET",
                     .path = "/search/index-snippets",
                     .times = 19,
                     .fault = Fault::raw(R"({"snippets":[],"next_since":7,"has_more":true})")});
  server_.add_fault({.method = "GET",
                     .path = "/search/index-snippets",
                     .fault = Fault::error(410, "SNAPSHOT_REQUIRED")});
  ASSERT_TRUE(run().has_value());
  // The refused request counts towards the limit of 20, so the read from zero is left to the next
  // run.
  EXPECT_EQ(snippet_requests().size(), 20u);
  EXPECT_EQ(sink_->resets().size(), 1u);
  EXPECT_EQ(stored_position(personal_), 0);
  EXPECT_TRUE(sink_->pages().empty());
}

TEST_F(IndexSnippets, PagesWrittenByHand) {
  const auto f = server_.create_file(root_, "f.txt", "f");
  // This snippet's seq of 12 is above the case's start of 10, while the page says next_since 3.
  // The position stays at 10, so the snippet's own seq does not move it, although the page still
  // reaches the sink.
  const std::string one =
      fmt::format(R"({{"node_id":"{}","seq":12,"summary":"s","deleted":false}})", f.id);
  struct Case {
    const char* what;
    std::vector<std::string> bodies;  // the answers in turn; later requests get the real feed
    // The failing cases start at 4 and not 0, so a position left alone can be told from one set
    // back to the beginning.
    std::int64_t start;
    std::size_t requests;
    std::size_t pages;
    // In the unsigned case next_since is 2^64 - 1, which reads as -1 in the signed 64-bit column.
    std::int64_t stored;
    bool ok = true;
  } cases[] = {
      {"empty page that moves on: no sink, position stored, next page asked",
       {R"({"snippets":[],"next_since":5,"has_more":true})",
        R"({"snippets":[],"next_since":6,"has_more":false})"},
       0,
       2,
       0,
       6},
      {"position below the stored one: nothing stored, space left",
       {"{\"snippets\":[" + one + "],\"next_since\":3,\"has_more\":true}"},
       10,
       1,
       1,
       10},
      {"summary null fails the page",
       {fmt::format(R"({{"snippets":[{{"node_id":"{}","seq":1,)"
                    R"("summary":null,"deleted":false}}],)"
                    R"("next_since":1,"has_more":false}})",
                    f.id)},
       4,
       1,
       0,
       4,
       false},
      {"deleted missing fails the page",
       {fmt::format(R"({{"snippets":[{{"node_id":"{}","seq":1,"summary":"s"}}],)"
                    R"("next_since":1,"has_more":false}})",
                    f.id)},
       4,
       1,
       0,
       4,
       false},
      {"unsigned position",
       {R"({"snippets":[],"next_since":18446744073709551615,"has_more":false})"},
       0,
       1,
       0,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rules, recorded requests and the sink are all renewed, so the counts below belong to one
    // case.
    server_.clear_faults();
    server_.clear_requests();
    fresh_sink();
    {
      store::Tx tx = shared_->db->lock();
      ASSERT_TRUE(store::set_space_column(tx.connection(), "snippet_cursor", personal_, c.start));
    }
    // A rule is used up before the next one is looked at.
    for (const auto& body : c.bodies) {
      server_.add_fault(
          {.method = "GET", .path = "/search/index-snippets", .fault = Fault::raw(body)});
    }
    const auto done = run();
    EXPECT_EQ(done.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(done.error().kind(), CoreError::Kind::Protocol);
    }
    EXPECT_EQ(snippet_requests().size(), c.requests);
    EXPECT_EQ(sink_->pages().size(), c.pages);
    EXPECT_EQ(stored_position(personal_), c.stored);
  }
}

// next_since equal to the position with has_more: stored again, asked again, 20 times.
TEST_F(IndexSnippets, UnchangedPositionIsAskedAgainUpToTheLimit) {
  server_.add_fault({.method = "GET",
                     .path = "/search/index-snippets",
                     .times = kAlways,
                     .fault = Fault::raw(R"({"snippets":[],"next_since":0,"has_more":true})")});
  ASSERT_TRUE(run().has_value());
  const auto requests = snippet_requests();
  // has_more never turns false here, so only the request limit ends the run.
  ASSERT_EQ(requests.size(), 20u);
  for (const auto& r : requests) EXPECT_EQ(r.target, target(personal_, 0));
}

TEST_F(IndexSnippets, ForbiddenSkipsASpaceAndAnotherFailureEndsTheRun) {
  const auto team = server_.add_space(drive_server::SpaceKind::Team, "Team");
  server_.set_member(team.id, user_.id, drive_server::Permission::Write);
  const Uuid team_id = id_of(team.id);
  add_space_row(team_id, true, false, 0);
  // Rows are visited by id; whichever comes first is refused, the other breaks.
  const bool personal_first = personal_ < team_id;
  const Uuid& first = personal_first ? personal_ : team_id;
  const Uuid& second = personal_first ? team_id : personal_;
  // first is a reference, but capturing it by value copies the Uuid, so the rule keeps its own id
  // to look for in the request target.
  server_.add_fault({.method = "GET",
                     .path = "/search/index-snippets",
                     .times = kAlways,
                     .when =
                         [first](const RecordedRequest& r) {
                           return r.target.find(first.to_string()) != std::string::npos;
                         },
                     .fault = Fault::error(403, "FORBIDDEN")});
  server_.add_fault({.method = "GET",
                     .path = "/search/index-snippets",
                     .times = kAlways,
                     .when =
                         [second](const RecordedRequest& r) {
                           return r.target.find(second.to_string()) != std::string::npos;
                         },
                     .fault = Fault::raw("not json")});
  const auto done = run();
  ASSERT_FALSE(done.has_value());
  // A Protocol error can only come from the second space's unreadable body. Together with the two
  // requests it shows that the 403 was skipped and that the run went on before it failed.
  EXPECT_EQ(done.error().kind(), CoreError::Kind::Protocol);
  EXPECT_EQ(stored_position(first), 0);
  EXPECT_EQ(snippet_requests().size(), 2u);
}

TEST_F(IndexSnippets, NotFoundSkipsTheSpaceQuietly) {
  server_.add_fault(
      {.method = "GET", .path = "/search/index-snippets", .fault = Fault::error(404, "NOT_FOUND")});
  EXPECT_TRUE(run().has_value());
  EXPECT_EQ(stored_position(personal_), 0);
  // The rule answers once and a repeated request would reach the real feed, so a count of 1 also
  // shows that the space is not tried again in this run.
  EXPECT_EQ(snippet_requests().size(), 1u);
}

}  // namespace
}  // namespace zimbrel::core::test
