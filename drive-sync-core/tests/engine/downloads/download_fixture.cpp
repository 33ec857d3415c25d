/*
 * Sets up one connected engine for the download tests and gives them short ways to arrange an item
 * on the server, in the database and on disk. SetUp builds the server side first, then the shared
 * record from the database, adapter and client, and last the runtime. queue_file is the main path:
 * server file, items row, local file with its stat, queue row, in that order, since later steps
 * look up what earlier ones made. add_item, queue, record and record_stat take the database lock
 * themselves and release it before they return.
 */
#include "download_fixture.hpp"

#include <fmt/format.h>

#include <thread>

#include "db_values.hpp"
#include "engine/base/item_record.hpp"
#include "engine_context_test.hpp"
#include "file_helpers.hpp"
#include "files/beneath.hpp"
#include "local/plain_folder_adapter.hpp"
#include "remote/client.hpp"
#include "remote/node_requests.hpp"
#include "remote/server_url.hpp"
#include "scheduler/scheduler.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::testing {

// A xorshift generator: the same size and seed give the same bytes, so a test can rebuild the
// expected content at will. The added 1 keeps seed 0 off state 0, which would yield zeros for
// ever. With seed 0 the state goes from 1 to 8193 and then to 270369 (0x42021), whose low byte
// 0x21 is the first character.
std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

namespace {

// A UUID as the hex digits of an SQL blob literal.
std::string blob_hex(const Uuid& id) {
  // Within x'...' SQLite accepts pairs of hex digits and nothing else, so the hyphens go: 36
  // characters become 32, which is 16 bytes.
  std::string hex = id.to_string();
  std::erase(hex, '-');
  return hex;
}

}  // namespace

// An ASSERT that fails here ends SetUp early. GoogleTest then skips the test body but still calls
// TearDown, which copes because resetting an empty runtime_ does nothing.
void DownloadTest::SetUp() {
  sync_root_ = dir_ / "root";
  std::filesystem::create_directories(sync_root_ / ".zimbrel" / "tmp");
  user_ = server_.add_user("ann@example.com", "secret");
  device_ = server_.add_device(user_.id);
  const auto space = server_.space(user_.personal_space_id);
  ASSERT_TRUE(space);
  root_node_ = space->root_node_id;
  auto space_id = Uuid::parse(space->id);
  ASSERT_TRUE(space_id);
  space_id_ = *space_id;

  auto db = store::open_state_db(dir_ / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  auto adapter = local::open_plain_adapter(sync_root_, 022);
  ASSERT_TRUE(adapter) << adapter.error().text();
  auto url = remote::normalize_server_url(server_.base_url());
  ASSERT_TRUE(url) << url.error().text();
  auto client = remote::build_remote_client(*url, device_.token, remote::RemoteClientConfig{},
                                            {.clock = clock_, .random = random_});
  ASSERT_TRUE(client) << client.error().text();
  const ConnectionId id = zimbrel::testing::fixture_connection_id();
  // The same clock_ goes to the client, the scheduler and the activity times, so a test that
  // advances it moves them together.
  shared_ = engine::make_engine_shared({
      .sync_root = sync_root_,
      .db = *db,
      .remote = std::move(*client),
      .adapter = std::move(*adapter),
      .events = std::make_shared<events::EventSinkHolder>(sink_),
      .scheduler = scheduler::make_scheduler(scheduler::make_transfer_slot_pools(), id, clock_),
      .connection_id = id,
      .activity =
          std::make_unique<store::ActivityTracker>(*db, [clock = clock_] { return clock->now(); }),
  });

  // record() loads this row back. Its folder name has to match the directory created at the end of
  // SetUp and the path item_file() builds.
  exec(
      fmt::format("INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) "
                  "VALUES (x'{}', 0, 'Personal', 1, x'{}', 'Personal')",
                  blob_hex(space_id_), blob_hex(*Uuid::parse(root_node_))));
  {
    // The lock lasts for this block alone. root_item_ becomes the parent of rows added with parent
    // 0, so it has to be set before a test adds anything.
    auto tx = shared_->db->lock();
    auto root = store::insert_item(tx.connection(), {.space_id = space_id_,
                                                     .node_id = *Uuid::parse(root_node_),
                                                     .name = "Personal",
                                                     .kind = store::ItemKind::Folder,
                                                     .local_state = store::LocalState::Hydrated});
    ASSERT_TRUE(root) << root.error().text();
    root_item_ = *root;
  }
  std::filesystem::create_directories(sync_root_ / "Personal");
  runtime_.emplace();
}

// Ends the runtime while the shared record, the server and the clock are still in place.
// DownloadWorkerTest stops its worker before it calls this.
void DownloadTest::TearDown() { runtime_.reset(); }

server::NodeInfo DownloadTest::server_file(const std::string& name, std::string_view content,
                                           std::uint32_t chunk_size) {
  return server_.create_file(root_node_, name, content, {.chunk_size = chunk_size});
}

// Copies what the node says now: a later update_file on the server leaves this row with the old
// hash and version, which is how a test gets an outdated item. A node without a hash or version
// leaves those fields empty. Returns 0 when the insert fails.
std::int64_t DownloadTest::add_item(const server::NodeInfo& node, store::LocalState state,
                                    std::int64_t parent) {
  auto tx = shared_->db->lock();
  std::optional<wire::ContentHash> hash;
  if (node.content_hash) hash = *wire::parse_content_hash(*node.content_hash);
  std::optional<Uuid> version;
  if (node.current_version_id) version = *Uuid::parse(*node.current_version_id);
  auto id = store::insert_item(
      tx.connection(),
      {.space_id = space_id_,
       .node_id = node.id.empty() ? std::nullopt : std::optional(*Uuid::parse(node.id)),
       .parent_id = parent != 0 ? parent : root_item_,
       .name = node.name,
       .kind = node.folder ? store::ItemKind::Folder : store::ItemKind::File,
       .size = static_cast<std::int64_t>(node.size_bytes),
       .mtime = node.modified_at,
       .content_hash = hash,
       .version_id = version,
       .local_state = state});
  EXPECT_TRUE(id) << id.error().text();
  return id ? *id : 0;
}

// The counter in the name keeps the files apart when a table of cases calls this in a loop: "file
// 1", "file 2" and so on.
DownloadTest::QueuedFile DownloadTest::queue_file(store::LocalState state,
                                                  const std::string& content,
                                                  std::uint32_t chunk_size) {
  QueuedFile q;
  const std::string name = "file " + std::to_string(++files_);
  q.node = server_file(name, content, chunk_size);
  q.item = add_item(q.node, state);
  q.path = item_file(name);
  if (state == store::LocalState::Placeholder) {
    make_placeholder(q.item);
  } else if (state == store::LocalState::Hydrated) {
    // Written before record_stat, which needs an existing file to look at.
    write_file(q.path, content);
    record_stat(q.item);
  }
  q.gen = queue(q.item);
  // Requests counted by a test start from here, leaving out whatever the preparation caused.
  server_.clear_requests();
  return q;
}

// Calling this again for a queued item renews the request under another generation; tests use that
// to outdate the row a job holds. The generation is read under the same lock as the request, so it
// is the one just made. -1 means the lookup failed.
std::int64_t DownloadTest::queue(std::int64_t item_id, std::uint8_t priority) {
  auto tx = shared_->db->lock();
  auto queued = store::request_download(tx.connection(), item_id, priority);
  EXPECT_TRUE(queued) << queued.error().text();
  auto gen = store::query_value<std::int64_t>(
      tx.connection(), "SELECT gen FROM queue_download WHERE item_id = ?1", item_id);
  EXPECT_TRUE(gen) << gen.error().text();
  return gen ? *gen : -1;
}

// The item and its space are read under one lock, so the record is built from a single state of
// the database.
store::Item DownloadTest::record(std::int64_t item_id) {
  auto tx = shared_->db->lock();
  auto row = store::require_item(tx.connection(), item_id);
  EXPECT_TRUE(row) << row.error().text();
  auto space = store::load_space(tx.connection(), space_id_);
  EXPECT_TRUE(space && *space);
  auto item = engine::item_record(*shared_, tx.connection(), *row, **space);
  EXPECT_TRUE(item) << item.error().text();
  return item ? *item : store::Item{};
}

void DownloadTest::make_placeholder(std::int64_t item_id) {
  auto made = shared_->adapter->materialize_item(record(item_id));
  ASSERT_TRUE(made) << made.error().text();
  record_stat(item_id);
}

// record() has released the lock by the time this method takes its own; the file is looked at
// between the two. The mtime is stored with the size, so a later edit that keeps the size can
// still be noticed.
void DownloadTest::record_stat(std::int64_t item_id) {
  const store::Item item = record(item_id);
  auto stat = files::stat_local_beneath(sync_root_, item.path);
  ASSERT_TRUE(stat);
  auto tx = shared_->db->lock();
  auto set = store::set_item_local_file(tx.connection(), item_id,
                                        static_cast<std::int64_t>(*stat->file_id),
                                        static_cast<std::int64_t>(stat->size), stat->mtime);
  ASSERT_TRUE(set) << set.error().text();
}

std::filesystem::path DownloadTest::item_file(const std::string& name) const {
  return sync_root_ / "Personal" / name;
}

wire::NodeDetail DownloadTest::detail(const std::string& node_id) {
  auto got = run(remote::get_node_detail(*shared_->remote, *Uuid::parse(node_id)));
  EXPECT_TRUE(got) << got.error().text();
  return got ? std::move(*got) : wire::NodeDetail{};
}

void DownloadTest::exec(std::string_view sql) { zimbrel::testing::exec(*shared_->db, sql); }

std::int64_t DownloadTest::int_value(std::string_view sql) {
  return zimbrel::testing::int_value(*shared_->db, sql);
}

}  // namespace zimbrel::core::testing
