// The chunk upload step against the test drive server: one file item with its transfer.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "chunking/content_hash.hpp"
#include "engine/uploads/chunk_body.hpp"
#include "engine/uploads/chunk_upload.hpp"
#include "remote/backoff.hpp"
#include "remote/client.hpp"
#include "runtime/semaphore.hpp"
#include "scheduler/transfer_slots.hpp"
#include "store/local_chunks.hpp"
#include "store/transfer_start.hpp"
#include "upload_fixture.hpp"

namespace zimbrel::core::engine::testing {

namespace ds = zimbrel::testing::drive_server;

// Distinct bytes for part `n` of a file.
inline std::string part(int n, std::size_t size = 1000) {
  std::string bytes = fmt::format("part {} ", n);
  // part(1) is "part 1 " filled up with 'b' to 1000 bytes. The letters repeat after 26 parts, so
  // it is the number in front that keeps parts distinct; a size shorter than that prefix would cut
  // it off.
  bytes.resize(size, static_cast<char>('a' + n % 26));
  return bytes;
}

inline std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// Descriptors of this process open on `path`.
inline int open_descriptors(const std::filesystem::path& path) {
  int count = 0;
  // The links in /proc/self/fd hold resolved absolute paths, so the path is resolved too before
  // comparing. It must exist, or canonical throws.
  const auto target = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and this read; the error then yields an empty
    // path, which is not counted.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == target) ++count;
  }
  return count;
}

// Keeps one item with its file, chunk list and transfer. A test calls make_file first, then
// upload() to get the finished result, or starts the step with args() when it has to act while
// chunks are in flight.
class ChunkUploadTest : public testing::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    item_ = add_item("a.bin");
  }

  // Writes Personal/{name} of `parts`, chunks it so, and starts its transfer.
  void make_file(const std::vector<std::string>& parts, const std::string& name = "a.bin") {
    path_ = write_file(name, joined(parts));
    file_ = chunked(parts, path_);
    transfer_ = start_transfer(item_, file_.meta.size);
  }
  // The step gets a pointer to file_, so make_file must not run again while a step started with
  // these arguments is still going.
  ChunkUploadArgs args(std::vector<wire::ContentHash> recheck = {}) {
    return {.item_id = item_,
            .path = path_,
            .file = &file_,
            .recheck = std::move(recheck),
            .transfer = transfer_};
  }
  Result<void> upload(std::vector<wire::ContentHash> recheck = {}) {
    return run(upload_missing_chunks(shared_, args(std::move(recheck))));
  }

  std::size_t puts(const std::string& bytes) {
    return server_.requests("PUT", "/chunks/" + hex_of(bytes)).size();
  }
  std::size_t all_puts() { return server_.requests("PUT", "/chunks/*").size(); }
  // The hashes of every check request, one list per request.
  std::vector<std::vector<std::string>> checks() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server_.requests("POST", "/chunks/check")) {
      out.push_back(nlohmann::json::parse(r.body)["hashes"].get<std::vector<std::string>>());
    }
    return out;
  }
  // The row names item 99, not the item under test: what counts is that the hash is known. OR
  // REPLACE lets a repeated part be recorded twice.
  void record_locally(const std::string& bytes) {
    exec(
        fmt::format("INSERT OR REPLACE INTO chunks_local (hash, item_id, offset, len, last_used) "
                    "VALUES (x'{}', 99, 0, {}, "
                    "0)",
                    hex_of(bytes), bytes.size()));
  }
  // Has no WHERE, so it relies on the table holding a single row; a test that makes several
  // transfers clears the table in between.
  std::int64_t row_done() { return int_value("SELECT done FROM transfer_activity"); }
  // The server holds `bytes` as a chunk, stored by another device.
  void store_on_server(const std::string& bytes, const std::string& name) {
    // With the chunk size equal to the length, the whole content becomes one chunk, stored under
    // the hash of all its bytes.
    server_.create_file(root_node_, name, bytes,
                        {.chunk_size = static_cast<std::uint32_t>(bytes.size())});
    ASSERT_TRUE(server_.chunk(hex_of(bytes)));
  }
  wire::ContentHash hash(const std::string& bytes) {
    return common::blake3_of(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  std::int64_t item_ = 0;
  std::filesystem::path path_;
  common::ChunkedFile file_;
  std::shared_ptr<store::TransferHandle> transfer_;
};

}  // namespace zimbrel::core::engine::testing
