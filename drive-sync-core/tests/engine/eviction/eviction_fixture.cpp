/*
 * Builds the database rows and disk files that the eviction tests start from, and keeps the two in
 * agreement. SetUp lays down the space and root item 1, which later rows name as their parent by
 * default. The helpers go through sql, num and str, which release the lock after each use so that
 * engine code called next can take it. A synced file is written to disk before its row, because
 * the row copies the stat of the real file.
 */
#include "eviction_fixture.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "chunking/content_hash.hpp"
#include "engine/eviction/free_file.hpp"
#include "local/plain_folder_adapter.hpp"
#include "values/local_stat.hpp"

namespace zimbrel::core::testing {

void EvictionTest::SetUp() {
  EngineContextTest::SetUp();
  sql(fmt::format(
      "INSERT INTO spaces (id, kind, permission, name, root_node_id, root_item_id, local_dir, "
      "synced_once) VALUES ({0}, 0, 1, 'Mine', x'10000000000000000000000000000000', 1, 'Mine', 1);"
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
      "(1, {0}, x'10000000000000000000000000000000', NULL, 'Mine', 0, 1);",
      kMineBlob));
  std::filesystem::create_directories(sync_root_ / "Mine");
}

void EvictionTest::sql(std::string_view text) {
  exec(text);
  unlock();
}

std::int64_t EvictionTest::num(std::string_view query) {
  const auto v = int_value(query);
  unlock();
  return v;
}

std::string EvictionTest::str(std::string_view query) {
  auto v = text_value(query);
  unlock();
  return v;
}

void EvictionTest::use_plain_adapter() {
  auto adapter = local::open_plain_adapter(sync_root_, 022);
  // A failed ASSERT returns from this helper only: the calling test runs on, still with the
  // earlier adapter.
  ASSERT_TRUE(adapter) << adapter.error().text();
  shared().adapter = *adapter;
}

void EvictionTest::write_file(const std::string& relative, const std::string& content) const {
  std::ofstream out(path_of(relative), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string EvictionTest::read_file(const std::string& relative) const {
  std::ifstream in(path_of(relative), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool EvictionTest::is_placeholder(const std::string& relative) const {
  std::error_code ec;
  // symlink_status does not follow links, so a link is never taken for a placeholder, and the
  // error code makes a missing entry false instead of an exception.
  const auto status = std::filesystem::symlink_status(path_of(relative), ec);
  return !ec && std::filesystem::is_regular_file(status) &&
         status.permissions() == std::filesystem::perms::none;
}

void EvictionTest::add_folder(std::int64_t id, const std::string& name, std::int64_t parent) {
  // Adds the row only; the directory appears once add_synced_file puts a file below it. The name
  // goes into the SQL as it is, so it must not contain a single quote.
  sql(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
      "({0}, {1}, x'{2:032x}', {3}, '{4}', 0, 1)",
      id, kMineBlob, 0x1000 + id, parent, name));
}

void EvictionTest::add_synced_file(std::int64_t id, const std::string& name,
                                   const std::string& content, std::int64_t parent,
                                   std::int64_t last_used) {
  std::string relative = name;
  if (parent != 1) {
    // Only the parent's own name is put in front, so the parent has to be a direct child of the
    // root: parent "Docs" and name "a.txt" give "Docs/a.txt".
    relative = str(fmt::format("SELECT name FROM items WHERE id = {}", parent)) + "/" + name;
    std::filesystem::create_directories(path_of(relative).parent_path());
  }
  write_file(relative, content);
  const auto stat = stat_local(path_of(relative));
  ASSERT_TRUE(stat);
  const wire::ContentHash hash = common::blake3_of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  // {5} and {6} each fill two columns, so size equals local_size and mtime equals local_mtime, and
  // the row describes an unedited file. Item 5 gets a node id ending in 1005 and a version id
  // ending in 2005.
  sql(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state, size, mtime, "
      "content_hash, version_id, file_id, local_size, local_mtime, last_used) VALUES ({0}, {1}, "
      "x'{2:032x}', {3}, '{4}', 1, 1, {5}, {6}, x'{7}', x'{8:032x}', {9}, {5}, {6}, {10})",
      id, kMineBlob, 0x1000 + id, parent, name, content.size(), stat->mtime,
      common::content_hash_hex(hash), 0x2000 + id, static_cast<std::int64_t>(*stat->file_id),
      last_used));
}

void EvictionTest::add_lease(std::int64_t id, const std::string& operation, std::int64_t started,
                             bool committed) {
  // The generation is copied from the item's row, so the lease matches the item as it is now.
  // Doubled braces come out as single JSON braces, and {3:012x} fills the last UUID group: item 5
  // gives 000000001005, the same node id that add_synced_file stores.
  sql(fmt::format(
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
      "started_at, item_snapshot, committed) VALUES ({0}, '{1}', (SELECT local_generation "
      "FROM items WHERE id = {0}), 0, {2}, '{{\"id\":{0},\"node_id\":\"00000000-0000-0000-"
      "0000-{3:012x}\",\"space_id\":\"01000000-0000-0000-0000-000000000000\",\"parent_id\":1,"
      "\"name\":\"f\",\"kind\":\"File\",\"size\":1,\"modified_at\":\"2024-01-01T00:00:00."
      "000000Z\",\"content_hash\":null,\"version_id\":null,\"local_state\":\"Placeholder\","
      "\"pin\":\"Inherit\",\"effective_pin\":\"OnlineOnly\",\"read_only\":false,\"path\":"
      "\"Mine/f{0}.txt\"}}', {4})",
      id, operation, started, 0x1000 + id, committed ? 1 : 0));
}

Result<void> EvictionTest::free(std::int64_t id, std::optional<std::int64_t> selection,
                                bool automatic) {
  return engine::free_file(shared(), id, selection, automatic, changes_, context_.shutdown);
}

}  // namespace zimbrel::core::testing
