/*
 * Builds an on-disk world for scan tests: a sync root and a state database side by side in a temp
 * folder, with an engine wired over both. SetUp must run first, then add_spaces, because the
 * seeding helpers hang new entries below rows that already exist. Each seeding helper creates the
 * disk entry before its row, since the row records the inode and size read back from disk. Tests
 * then change either side, run a scan and compare the database through the compact text queries.
 */
#include "scan_fixture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "db_values.hpp"
#include "engine/scan/full_scan.hpp"
#include "engine_context_test.hpp"
#include "local/plain_folder_adapter.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine::testing {

// Splits microseconds into seconds and nanoseconds: 1'600'000'000'123'456 becomes 1'600'000'000 s
// and 123'456'000 ns. `micros` must not be negative with a fractional second, as the remainder
// would then be a negative nanosecond count. UTIME_OMIT leaves the access time alone.
void set_mtime(const std::filesystem::path& path, Micros micros) {
  const timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = micros / 1'000'000, .tv_nsec = (micros % 1'000'000) * 1000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Uses EXPECT because gtest's ASSERT macros need a void function; after a failed lstat the zeroed
// struct yields inode 0.
std::uint64_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

void ScanTest::SetUp() {
  root_ = dir_ / "root";
  std::filesystem::create_directories(root_);
  // The database sits beside the root, not inside it, so its files are not among the entries below
  // the sync root.
  auto db = store::open_state_db(dir_ / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  db_ = std::move(*db);
  // Never sends: only its clock is read.
  auto client = zimbrel::testing::unsent_remote_client({.clock = clock_});
  ASSERT_TRUE(client);
  engine_ = make_engine_shared({
      .sync_root = root_,
      .device_name = "laptop",
      .saved_changes_dir = dir_ / "Saved changes",
      .db = db_,
      .remote = std::move(client),
      .adapter = std::make_shared<local::PlainFolderAdapter>(root_, 022),
      .events = std::make_shared<events::EventSinkHolder>(sink_),
      .connection_id = zimbrel::testing::fixture_connection_id(),
      .activity =
          std::make_unique<store::ActivityTracker>(db_, [clock = clock_] { return clock->now(); }),
  });
}

void ScanTest::add_spaces() {
  std::filesystem::create_directories(root_ / "Mine");
  std::filesystem::create_directories(root_ / "Team folders" / "Design");
  // The folders have to exist by now, because the root rows store their inodes. Ids 1 and 2 match
  // kMineRoot and kDesignRoot.
  exec(fmt::format(
      "INSERT INTO spaces (id, kind, permission, name, root_node_id, root_item_id, local_dir, "
      "synced_once) VALUES ({0}, 0, 1, 'Mine', x'00000000000000000000000000000001', 1, 'Mine', 1),"
      "({1}, 1, 0, 'Design', x'00000000000000000000000000000002', 2, 'Team folders/Design', 1);"
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state, file_id) "
      "VALUES (1, {0}, x'00000000000000000000000000000001', NULL, 'Mine', 0, 1, {2}),"
      "(2, {1}, x'00000000000000000000000000000002', NULL, 'Team folders/Design', 0, 1, {3});",
      kMineBlob, kDesignBlob, store::stored_file_id(inode_of(root_ / "Mine")),
      store::stored_file_id(inode_of(root_ / "Team folders" / "Design"))));
}

// The entry must already be on disk and the parent row present: the INSERT selects from the parent
// to inherit its space_id, so a missing parent would insert nothing. The id doubles as the node
// id, padded to 16 bytes, so id 10 ends in 0a. `name` is pasted into a quoted SQL literal and must
// not contain a single quote.
std::int64_t ScanTest::add_row(std::int64_t parent, const std::string& name, bool folder) {
  const std::filesystem::path path = path_of(parent) / name;
  const std::int64_t id = int_value("SELECT value + 1 FROM meta WHERE key = 'item_id_high_water'");
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  const std::int64_t size = folder ? 0 : static_cast<std::int64_t>(st.st_size);
  // Fills two columns at once, local_size and local_mtime; folders record neither.
  const std::string local = folder ? "NULL, NULL" : fmt::format("{}, {}", size, kFileTime);
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, local_state, "
      "file_id, local_size, local_mtime) SELECT {0}, space_id, x'{0:032x}', {1}, '{2}', {3}, {4}, "
      "{5}, 1, {6}, {7} FROM items WHERE id = {1}",
      id, parent, name, folder ? 0 : 1, size, folder ? 0 : kFileTime,
      store::stored_file_id(static_cast<std::uint64_t>(st.st_ino)), local));
  return id;
}

std::int64_t ScanTest::synced_folder(std::int64_t parent, const std::string& name) {
  std::filesystem::create_directory(path_of(parent) / name);
  return add_row(parent, name, true);
}

std::int64_t ScanTest::synced_file(std::int64_t parent, const std::string& name,
                                   const std::string& content, Micros mtime) {
  const std::filesystem::path path = path_of(parent) / name;
  std::ofstream(path, std::ios::binary) << content;
  // add_row writes kFileTime without reading the file's time, so the disk is set to that value
  // first. A different `mtime` is then applied to both row times and to the file, keeping them
  // equal.
  set_mtime(path, kFileTime);
  const std::int64_t id = add_row(parent, name, false);
  if (mtime != kFileTime) {
    exec(fmt::format("UPDATE items SET mtime = {0}, local_mtime = {0} WHERE id = {1}", mtime, id));
    set_mtime(path, mtime);
  }
  return id;
}

// If the lookup fails, the test is marked failed and the path ends in "?", so callers still get a
// path under the root.
std::filesystem::path ScanTest::path_of(std::int64_t id) {
  store::Tx tx = db_->lock();
  auto rel = store::item_path(tx.connection(), id);
  EXPECT_TRUE(rel) << rel.error().text();
  return root_ / rel.value_or("?");
}

ScanCounts ScanTest::full_scan() {
  auto counts = full_scan_job(*engine_);
  EXPECT_TRUE(counts) << counts.error().text();
  return counts.value_or(ScanCounts{});
}

ScanContext ScanTest::context(const char* blob) {
  // A deque keeps references to earlier elements valid on push_back, so a second context does not
  // disturb the row behind the first. Contexts made in one test are all handed the same changes_.
  spaces_.push_back(space(blob));
  auto generation = next_scan_generation(*db_);
  EXPECT_TRUE(generation);
  return ScanContext{.engine = *engine_,
                     .space = spaces_.back(),
                     .changes = changes_,
                     .generation = generation.value_or(0)};
}

void ScanTest::exec(const std::string& sql) { zimbrel::testing::exec(*db_, sql); }

std::int64_t ScanTest::int_value(const std::string& sql) {
  return zimbrel::testing::int_value(*db_, sql);
}

std::string ScanTest::text_value(const std::string& sql) {
  return zimbrel::testing::text_value(*db_, sql);
}

// A file row with id 3 named a.txt and local state 1 reads "3:a.txt:1:1". group_concat gives NULL
// over no rows, which coalesce turns into an empty string.
std::string ScanTest::children(std::int64_t parent) {
  return text_value(fmt::format(
      "SELECT coalesce(group_concat(v, ' '), '') FROM (SELECT id || ':' || name || ':' || kind || "
      "':' || local_state AS v FROM items WHERE parent_id = {} ORDER BY id)",
      parent));
}

std::string ScanTest::uploads() {
  return text_value(
      "SELECT coalesce(group_concat(v, ' '), '') FROM (SELECT item_id || ':' || op AS v FROM "
      "queue_upload ORDER BY id)");
}

store::ItemRow ScanTest::item(std::int64_t id) {
  store::Tx tx = db_->lock();
  auto row = store::require_item(tx.connection(), id);
  EXPECT_TRUE(row) << row.error().text();
  return row.value_or(store::ItemRow{});
}

store::SpaceRow ScanTest::space(const char* blob) {
  store::Tx tx = db_->lock();
  auto st =
      tx.prepare(fmt::format("SELECT {} FROM spaces WHERE id = {}", store::SPACE_COLUMNS, blob));
  EXPECT_TRUE(st);
  // An unknown id returns a default row without failing the test; only a failed prepare or mapping
  // is reported.
  if (!st || !st->step_row()) return {};
  auto row = store::map_space_row(*st);
  EXPECT_TRUE(row);
  return row.value_or(store::SpaceRow{});
}

}  // namespace zimbrel::core::engine::testing
