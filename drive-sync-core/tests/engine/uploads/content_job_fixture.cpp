/*
 * Sets up the starting states the upload tests run from, and turns a job's outcome into text to
 * compare. A test calls local_file() first, for the file, its item and the queued Content row, and
 * then synced() with that id if the server should already know the file. synced() leaves the item
 * at local_state 1, so a test that wants a local edit sets it to 2 afterwards.
 */
#include "content_job_fixture.hpp"

#include <sys/stat.h>

#include <chrono>

#include "chunking/file_meta.hpp"

namespace zimbrel::core::engine::testing {

std::string outcome_text(const engine::UploadOutcome& outcome) {
  if (std::holds_alternative<engine::UploadDone>(outcome)) return "done";
  if (const auto* defer = std::get_if<engine::UploadDefer>(&outcome)) {
    return fmt::format("defer {}ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(defer->after).count());
  }
  return "error: " + std::get<CoreError>(outcome).text();
}

std::int64_t ContentJobTest::local_file(const std::string& rel, const std::string& content,
                                        std::int64_t parent) {
  const auto path = write_file(rel, content);
  const std::string name = std::filesystem::path(rel).filename().string();
  const std::int64_t id = add_item(name, parent);
  struct stat st {};
  EXPECT_EQ(::lstat((root_ / path).c_str(), &st), 0);
  const common::FileMeta meta = common::file_meta_from_stat(st);
  // Identity, size and time come from the lstat of the file just written, so the item matches the
  // disk until the test changes one of them.
  exec(fmt::format(
      "UPDATE items SET file_id = {}, local_size = {}, local_mtime = {}, size = {}, mtime = {} "
      "WHERE id = {}",
      static_cast<std::int64_t>(meta.file_id), meta.size, meta.mtime, meta.size, meta.mtime, id));
  queue(id, store::UploadOp::Content);
  return id;
}

ds::NodeInfo ContentJobTest::synced(std::int64_t id, const std::string& name,
                                    const std::string& content) {
  const ds::NodeInfo node = server_.create_file(root_node_, name, content);
  // The node's content hash is hex text; inside x'..' SQLite stores it as bytes.
  exec(fmt::format(
      "UPDATE items SET node_id = {}, version_id = {}, content_hash = x'{}', local_state = 1 "
      "WHERE id = {}",
      blob_of(node.id), blob_of(*node.current_version_id), *node.content_hash, id));
  return node;
}

}  // namespace zimbrel::core::engine::testing
