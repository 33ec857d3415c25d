// Files of the sync root found by the scan and sent by the upload worker with its real jobs.
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "chunking/chunk_file.hpp"
#include "chunking/content_hash.hpp"
#include "content_job_fixture.hpp"
#include "engine/scan/full_scan.hpp"
#include "engine/uploads/upload_worker.hpp"
#include "runtime/join_handle.hpp"

namespace zimbrel::core::engine {
namespace {

namespace ds = zimbrel::testing::drive_server;
namespace fs = std::filesystem;

// A failure bound for whole trees going up, not a timing.
constexpr std::chrono::minutes kTreeBound{5};

// Fills the string from an xorshift generator, so the same size and seed give the same bytes on
// every run. The added 1 makes seed 0 start from state 1; a state of zero would stay zero through
// every shift and yield only zero bytes.
std::string pseudo_random(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Runs the real upload worker in the background while the test thread edits files and scans.
// files_ is the expected server content by relative path: put() fills it and expect_on_server()
// compares against it, so a test that moves or drops files by other means has to correct it by
// hand.
class UploadEndToEndTest : public testing::ContentJobTest {
 protected:
  void SetUp() override {
    ContentJobTest::SetUp();
    exec("UPDATE spaces SET synced_once = 1");
  }
  void TearDown() override {
    if (worker_) {
      // Shutdown fires before the wake, so a worker roused by the notify already finds it set. The
      // worker has to finish before the base class tears down what it runs on.
      shutdown_.fire();
      context_.wake->upload_wake.notify();
      EXPECT_TRUE(testing::eventually([&] { return worker_->is_finished(); }));
    }
    ContentJobTest::TearDown();
  }

  void start_worker() {
    // The wake in context_ is shared with the worker's copy, which is how later notifies reach it;
    // scan_and_send() dereferences it, so this has to run first.
    context_ = context();
    worker_ = runtime_->spawn(run_upload_worker(shutdown_, context_), "upload worker");
  }
  // A full scan, then the worker woken; true once the upload queue is empty.
  bool scan_and_send() {
    events::ItemChangeList changes;
    auto scanned = full_scan_job(*shared_);
    EXPECT_TRUE(scanned) << scanned.error().text();
    context_.wake->upload_wake.notify();
    const auto give_up = std::chrono::steady_clock::now() + kTreeBound;
    while (int_value("SELECT count(*) FROM queue_upload") != 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        // The ifnull matters: in SQLite, joining text with NULL gives NULL, and group_concat skips
        // NULLs, so a row without an error would be missing from the failure message.
        ADD_FAILURE() << text_value(
            "SELECT group_concat(item_id || ' ' || op || ' ' || "
            "attempts || ' ' || ifnull(last_error, ''), '; ') "
            "FROM queue_upload");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Every file written so far is on the server byte for byte.
  void expect_on_server() {
    for (const auto& [rel, content] : files_) {
      SCOPED_TRACE(rel);
      const auto node = server_.find(personal(), rel);
      // A missing node ends the check at that file, while differing content is recorded and the
      // loop goes on.
      ASSERT_TRUE(node);
      EXPECT_EQ(server_.content(node->id), content);
    }
  }
  void put(const std::string& rel, std::string content) {
    write_file(rel, content);
    files_[rel] = std::move(content);
  }
  // The last path segment of each chunk PUT since the requests were last cleared. As a set, a
  // chunk sent twice counts once.
  std::set<std::string> put_hashes() {
    std::set<std::string> out;
    for (const auto& put : server_.requests("PUT", "/chunks/*")) {
      out.insert(put.path().substr(put.path().rfind('/') + 1));
    }
    return out;
  }
  // Cuts the local file as it is now, with the engine's own chunk limits, so the hashes can be
  // compared with those in the PUT paths. Call it before overwriting a file to keep the old list.
  std::vector<std::string> chunk_hashes(const std::string& rel) {
    auto chunked =
        common::chunk_file(root_ / "Personal" / rel,
                           {.max_file_size = shared_->max_file_size,
                            .chunk = {shared_->chunk_min, shared_->chunk_avg, shared_->chunk_max}},
                           std::nullopt);
    EXPECT_TRUE(chunked);
    std::vector<std::string> out;
    for (const auto& chunk : std::get<common::ChunkedFile>(*chunked).chunks) {
      out.push_back(common::content_hash_hex(chunk.hash));
    }
    return out;
  }

  EngineContext context_;
  std::optional<common::JoinHandle> worker_;
  std::map<std::string, std::string> files_;
};

TEST_F(UploadEndToEndTest, ATreeCreatedThenEditedReachesTheServerByteForByte) {
  const std::size_t min = shared_->chunk_min;
  for (int i = 0; i < 200; ++i) {
    // Every third file sits at the root and the others two folders deep: i = 8 gives d1/e3/f8.bin.
    const std::string folder = i % 3 == 0 ? "" : fmt::format("d{}/e{}/", i % 7, i % 5);
    std::size_t size = 0;
    switch (i % 10) {
      case 0:
        size = 0;
        break;
      case 1:
        size = min;
        break;
      case 2:
        size = min + 1;
        break;
      case 3:
        // Only i = 3, 13, 23 and 33 pass 1 MiB; the later ones of this case are 700 bytes, which
        // keeps the tree quick to send.
        size = i < 40 ? (1u << 20) + static_cast<std::size_t>(i) * 4099 : 700;
        break;
      default:
        size = static_cast<std::size_t>(i) * 37 % 5000;
        break;
    }
    put(fmt::format("{}f{}.bin", folder, i), pseudo_random(size, static_cast<std::uint64_t>(i)));
  }
  start_worker();

  ASSERT_TRUE(scan_and_send());
  expect_on_server();

  // Edits: longer, shorter, emptied, and rewritten in the middle.
  int n = 0;
  for (auto& [rel, content] : files_) {
    // Picks every ninth file in path order. n is already incremented at the switch, so it reads 1,
    // 10, 19, 28 and the remainders 1, 2, 3, 0 take each kind of edit in turn.
    if (n++ % 9 != 0) continue;
    std::string edited = content;
    switch (n % 4) {
      case 0:
        edited += "appended";
        break;
      case 1:
        edited = edited.substr(0, edited.size() / 2);
        break;
      case 2:
        edited.clear();
        break;
      default:
        // An empty file has no middle byte to flip; the appended mark still makes it differ.
        if (!edited.empty()) edited[edited.size() / 2] ^= 0x5A;
        edited += "!";
        break;
    }
    // The key already exists, so this assigns to the map entry without disturbing the loop's
    // iterator.
    put(rel, edited);
  }
  ASSERT_TRUE(scan_and_send());
  expect_on_server();
}

TEST_F(UploadEndToEndTest, AnOverwriteOfOnePercentSendsExactlyTheNewChunks) {
  constexpr std::size_t kSize = 64u << 20;
  std::string content = pseudo_random(kSize, 7);
  put("big.bin", content);
  start_worker();
  ASSERT_TRUE(scan_and_send());
  const std::vector<std::string> before = chunk_hashes("big.bin");

  // 671,088 bytes laid over the middle, replacing as many as they insert: the length and
  // everything outside the patch stay the same.
  const std::string patch = pseudo_random(kSize / 100, 8);
  content.replace(kSize / 2, patch.size(), patch);
  put("big.bin", content);
  // Drops the first upload's PUTs, which would otherwise count as sent for the edit.
  server_.clear_requests();
  ASSERT_TRUE(scan_and_send());

  expect_on_server();
  std::set<std::string> fresh;
  for (const auto& hash : chunk_hashes("big.bin")) {
    if (std::find(before.begin(), before.end(), hash) == before.end()) fresh.insert(hash);
  }
  // Without this, two empty sets would compare equal and the test would pass with nothing sent.
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(put_hashes(), fresh);
}

TEST_F(UploadEndToEndTest, WhenASecondDeviceCommitsFirstItsVersionStaysAndOursArrivesAsACopy) {
  put("shared.txt", "the first version");
  start_worker();
  ASSERT_TRUE(scan_and_send());
  const auto node = server_.find(personal(), "shared.txt");
  ASSERT_TRUE(node);

  // The other device's version lands before the local edit is scanned, and the test runs no pull
  // in between.
  server_.update_file(node->id, "their version",
                      {.device_id = server_.add_device(user_.id, "phone").id});
  put("shared.txt", "our version");
  // put() recorded our text under this path, but the server keeps theirs there.
  files_.erase("shared.txt");
  ASSERT_TRUE(scan_and_send());

  EXPECT_EQ(server_.content(node->id), "their version");
  std::vector<std::string> ours;
  for (const auto& child : server_.children(root_node_)) {
    if (child.id != node->id && server_.content(child.id) == "our version") {
      ours.push_back(child.name);
    }
  }
  // Exactly one copy: a conflict handled twice would leave two.
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_NE(ours[0].find("shared"), std::string::npos);
}

// The user moved a folder out of one another device deleted meanwhile: the move finds the
// folder's node gone with the folder above, and what the user kept goes up again.
TEST_F(UploadEndToEndTest, AFolderMovedOutOfOneAnotherDeviceDeletedGoesUpAgainWhole) {
  put("old/moved/kept.txt", "kept here");
  put("old/moved/deep/more.txt", "more");
  put("old/gone.txt", "gone with old");
  fs::create_directories(root_ / "Personal" / "old" / "moved" / "empty");
  start_worker();
  ASSERT_TRUE(scan_and_send());
  const auto old = server_.find(personal(), "old");
  ASSERT_TRUE(old);

  fs::rename(root_ / "Personal" / "old" / "moved", root_ / "Personal" / "moved");
  // Deleted before the next scan, so the server has already lost the folder when the local rename
  // is found.
  server_.delete_node(old->id, {.device_id = server_.add_device(user_.id, "phone").id});
  files_.clear();
  files_["moved/kept.txt"] = "kept here";
  files_["moved/deep/more.txt"] = "more";
  ASSERT_TRUE(scan_and_send());

  expect_on_server();
  EXPECT_TRUE(server_.find(personal(), "moved/empty"));
  const auto moved = server_.find(personal(), "moved");
  ASSERT_TRUE(moved);
  // One local row carries the new node's id, so the folder was not recorded twice.
  EXPECT_EQ(
      int_value(fmt::format("SELECT count(*) FROM items WHERE name = 'moved' AND node_id = {}",
                            blob_of(moved->id))),
      1);
}

}  // namespace
}  // namespace zimbrel::core::engine
