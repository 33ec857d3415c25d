/*
 * Sets up the surroundings an upload step needs and gives tests short ways to fill and inspect
 * them. SetUp makes the folder, user and device first, joins the database and client in shared_,
 * and starts the runtime last. The database helpers go through shared_->db, while run() and
 * start() need runtime_, so they work only once SetUp is done. Helpers that return a value flag a
 * failure and hand back a fallback, so the test body runs on.
 */
#include "upload_fixture.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "chunking/content_hash.hpp"
#include "db_values.hpp"
#include "engine_context_test.hpp"
#include "local/plain_folder_adapter.hpp"
#include "remote/client.hpp"
#include "remote/node_requests.hpp"
#include "remote/server_url.hpp"
#include "scheduler/scheduler.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"
#include "store/state_db.hpp"
#include "store/transfer_start.hpp"

namespace zimbrel::core::engine::testing {

std::shared_ptr<Started> UploadTest::start(boost::asio::awaitable<Result<void>> work) {
  namespace asio = boost::asio;
  auto started = std::make_shared<Started>();
  // Work and cancellation share this strand because a cancellation_signal is not thread-safe:
  // emitting must not overlap the coroutine's use of the slot.
  started->strand = asio::make_strand(runtime_->executor());
  // Both values are parameters, so the coroutine frame keeps them. Captures would live in body,
  // which is gone once start() returns.
  auto body = [](std::shared_ptr<Started> s,
                 asio::awaitable<Result<void>> w) -> asio::awaitable<void> {
    s->result = co_await std::move(w);
  };
  // The handler runs after a normal end and after an exception alike. As result is set earlier, a
  // test that sees done may read it. The captured started keeps the signal alive while its slot is
  // in use.
  asio::co_spawn(
      started->strand, body(started, std::move(work)),
      asio::bind_cancellation_slot(started->signal.slot(),
                                   [started](std::exception_ptr) { started->done = true; }));
  return started;
}

void UploadTest::cancel(Started& started) {
  // A coroutine made by co_spawn reacts to terminal by default. The posted handler holds a plain
  // reference, so the caller must keep its Started alive until the strand has run it.
  boost::asio::post(started.strand,
                    [&started] { started.signal.emit(boost::asio::cancellation_type::terminal); });
}

void UploadTest::SetUp() {
  root_ = dir_ / "root";
  std::filesystem::create_directories(root_ / "Personal");
  user_ = server_.add_user("ann@example.com", "secret");
  device_ = server_.add_device(user_.id);
  root_node_ = server_.space(user_.personal_space_id)->root_node_id;

  auto db = store::open_state_db(dir_ / "state.db", false);
  // A failed ASSERT leaves SetUp early; GoogleTest then skips the test body but still calls
  // TearDown.
  ASSERT_TRUE(db) << db.error().text();
  auto url = remote::normalize_server_url(server_.base_url());
  ASSERT_TRUE(url) << url.error().text();
  remote::RemoteClientConfig config;
  config.retry_base = std::chrono::milliseconds(1);  // retries come at once
  config.retry_max = std::chrono::milliseconds(1);
  auto client = remote::build_remote_client(*url, device_.token, config);
  ASSERT_TRUE(client) << client.error().text();
  const ds::ServerLimits limits;  // what the server announces unless a test changes it
  const ConnectionId id = zimbrel::testing::fixture_connection_id();
  // db is not moved because the activity tracker below needs it again. The scheduler follows
  // clock_, while the tracker reads the real steady clock.
  shared_ = make_engine_shared({
      .sync_root = root_,
      .device_name = "laptop",
      .db = *db,
      .remote = std::move(*client),
      .adapter = std::make_shared<local::PlainFolderAdapter>(root_, 022),
      .events = std::make_shared<events::EventSinkHolder>(sink_),
      .scheduler = scheduler::make_scheduler(scheduler::make_transfer_slot_pools(), id, clock_),
      .connection_id = id,
      .max_file_size = limits.max_file_size,
      .activity = std::make_unique<store::ActivityTracker>(
          *db, [] { return std::chrono::steady_clock::now(); }),
      .chunk_min = limits.chunk_min,
      .chunk_avg = limits.chunk_avg,
      .chunk_max = limits.chunk_max,
  });

  // The two rows point at each other: the space names item 1 as its root, and the item names the
  // space. The id is written out because kRoot relies on it.
  exec(fmt::format(
      "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
      "VALUES ({0}, 0, 'Personal', 1, {1}, 1, 'Personal');"
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind) "
      "VALUES (1, {0}, {1}, NULL, 'Personal', 0);",
      blob_of(user_.personal_space_id), blob_of(root_node_)));
  runtime_.emplace();
}

// Members of a derived fixture are destroyed before those of this class, so the runtime ends here,
// while what its coroutines refer to still exists.
void UploadTest::TearDown() { runtime_.reset(); }

// The byte fills the whole id, so two calls with the same byte give the same connection id.
// Adapter, file size limit and chunk sizes are not passed on and keep their defaults.
std::shared_ptr<EngineShared> UploadTest::another_connection(std::uint8_t id_byte) {
  ConnectionId id;
  id.bytes.fill(id_byte);
  return make_engine_shared({
      .sync_root = shared_->sync_root,
      .device_name = shared_->device_name,
      .db = shared_->db,
      .remote = shared_->remote,
      .events = shared_->events,
      .scheduler = scheduler::make_scheduler(shared_->scheduler->slots, id, clock_),
      .connection_id = id,
      .activity = std::make_unique<store::ActivityTracker>(
          shared_->db, [] { return std::chrono::steady_clock::now(); }),
  });
}

void UploadTest::exec(const std::string& sql) { zimbrel::testing::exec(*shared_->db, sql); }

std::int64_t UploadTest::int_value(const std::string& sql) {
  return zimbrel::testing::int_value(*shared_->db, sql);
}

std::string UploadTest::text_value(const std::string& sql) {
  return zimbrel::testing::text_value(*shared_->db, sql);
}

// ASSERT needs a void function, so a failed insert is flagged by EXPECT and answered with -1.
std::int64_t UploadTest::add_item(const std::string& name, std::int64_t parent, bool folder,
                                  std::optional<std::string> node_id, int local_state) {
  store::Tx tx = shared_->db->lock();
  auto id = store::insert_item(
      tx.connection(), {.space_id = uuid(user_.personal_space_id),
                        .node_id = node_id ? std::optional<Uuid>(uuid(*node_id)) : std::nullopt,
                        .parent_id = parent,
                        .name = name,
                        .kind = folder ? store::ItemKind::Folder : store::ItemKind::File,
                        .local_state = static_cast<store::LocalState>(local_state)});
  EXPECT_TRUE(id) << id.error().text();
  return id.value_or(-1);
}

std::filesystem::path UploadTest::write_file(const std::string& rel, const std::string& content) {
  const std::filesystem::path path = std::filesystem::path("Personal") / rel;
  std::filesystem::create_directories((root_ / path).parent_path());
  // The temporary stream closes at the end of this statement, so the content has left its buffer
  // before the caller reads the file.
  std::ofstream(root_ / path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

common::ChunkedFile UploadTest::chunked(const std::vector<std::string>& parts,
                                        const std::filesystem::path& path) {
  common::ChunkedFile file;
  std::string whole;
  for (const auto& part : parts) {
    // The offset is the length gathered so far, so it must be taken before the part is appended:
    // "ab" and "cde" give offsets 0 and 2, lengths 2 and 3.
    file.chunks.push_back({.hash = common::blake3_of(std::span(
                               reinterpret_cast<const std::uint8_t*>(part.data()), part.size())),
                           .offset = whole.size(),
                           .len = static_cast<std::uint32_t>(part.size())});
    whole += part;
  }
  file.content_hash = common::blake3_of(
      std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
  struct stat st {};
  // With a file on disk the meta describes that file, even if the parts add up to another size.
  // Otherwise just the size is set.
  if (!path.empty() && ::stat((root_ / path).c_str(), &st) == 0) {
    file.meta = common::file_meta_from_stat(st);
  } else {
    file.meta.size = whole.size();
  }
  return file;
}

store::QueueUploadRow UploadTest::queue(std::int64_t item_id, store::UploadOp op,
                                        std::optional<std::string> node_id,
                                        std::optional<std::string> previous_path) {
  {
    // The inner block gives the database lock back before queued() takes it again.
    store::Tx tx = shared_->db->lock();
    const std::optional<Uuid> node = node_id ? std::optional<Uuid>(uuid(*node_id)) : std::nullopt;
    auto done = store::enqueue_upload(tx.connection(), item_id, op, uuid(user_.personal_space_id),
                                      node, previous_path);
    EXPECT_TRUE(done) << done.error().text();
  }
  auto row = queued(item_id, op);
  EXPECT_TRUE(row);
  return row.value_or(store::QueueUploadRow{});
}

std::optional<store::QueueUploadRow> UploadTest::queued(std::int64_t item_id, store::UploadOp op) {
  store::Tx tx = shared_->db->lock();
  std::int64_t after = 0;
  for (;;) {
    // The largest time makes rows held back by not_before count as due too. Passing the last id as
    // the new lower bound moves the walk on until no row is left.
    auto row = store::next_upload_row(tx.connection(), std::numeric_limits<Micros>::max(), after);
    EXPECT_TRUE(row) << row.error().text();
    if (!row || !*row) return std::nullopt;
    if ((*row)->item_id == item_id && (*row)->op == op) return **row;
    after = (*row)->id;
  }
}

wire::Node UploadTest::node_of(const std::string& node_id) {
  auto detail = run(remote::get_node_detail(*shared_->remote, uuid(node_id)));
  EXPECT_TRUE(detail) << detail.error().text();
  return detail ? detail->node : wire::Node{};
}

Uuid UploadTest::uuid(const std::string& text) {
  auto id = Uuid::parse(text);
  EXPECT_TRUE(id) << text;
  return id.value_or(Uuid{});
}

// Null after a failure, so a caller that goes on must check it.
std::shared_ptr<store::TransferHandle> UploadTest::start_transfer(std::int64_t item_id,
                                                                  std::uint64_t total) {
  auto handle = store::start_transfer(*shared_->activity, item_id, store::kDirectionUpload, total);
  EXPECT_TRUE(handle) << handle.error().text();
  return handle.value_or(nullptr);
}

std::string UploadTest::hex_of(const std::string& bytes) {
  return common::content_hash_hex(common::blake3_of(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Dropping the dashes turns the 36 characters of a UUID into 32 hex digits, a 16-byte SQLite blob
// literal with its quotes included.
std::string UploadTest::blob_of(const std::string& uuid_text) {
  std::string hex;
  for (char c : uuid_text) {
    if (c != '-') hex += c;
  }
  return "x'" + hex + "'";
}

}  // namespace zimbrel::core::engine::testing
