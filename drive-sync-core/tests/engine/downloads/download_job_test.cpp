// The download job end to end against the test drive server: admission, the chunk phase into
// the assembler, the commit, and what each failure leaves behind.
#include "engine/downloads/download_job.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "download_fixture.hpp"
#include "download_outcome_text.hpp"
#include "engine/base/internal_tmp.hpp"
#include "engine/downloads/download_temp.hpp"
#include "file_helpers.hpp"
#include "off_path_adapter.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"

namespace zimbrel::core::testing {
namespace {

namespace fs = std::filesystem;
using engine::DownloadOutcome;
using server::Fault;
using store::LocalState;
using zimbrel::testing::download_outcome_text;

// Calls the job directly, with no worker around it: nobody writes the returned outcome into the
// queue row, which afterwards is as the job left it. The tests therefore check the outcome, the
// row, the files and the server's request log separately.
class DownloadJobTest : public DownloadTest {
 public:
  // Changes the node detail's answer (its JSON) for the next request.
  void rewrite_detail(std::function<void(nlohmann::json&)> change) {
    // Works on the server's real answer, parsed and dumped again, so the fields that are not
    // changed still fit the node.
    server_.add_fault({.method = "GET",
                       .path = "/nodes/*",
                       .fault = Fault::rewrite([change](const std::string& body) {
                         auto j = nlohmann::json::parse(body);
                         change(j);
                         return j.dump();
                       })});
  }

 protected:
  // The base comes first because it creates shared_.
  void SetUp() override {
    DownloadTest::SetUp();
    context_.shared = shared_;
    context_.wake = std::make_shared<engine::TransferWake>();
  }

  // The row is built by hand with priority 0, a user's request, and with the generation queue_file
  // saw. If a test queues the item again, that generation is outdated and the job runs as one
  // whose request was renewed meanwhile.
  DownloadOutcome download(const QueuedFile& q, engine::DownloadJobSeams seams = {}) {
    store::DownloadRequestRow row{.item_id = q.item, .priority = 0, .attempts = 0, .gen = q.gen};
    return run(engine::download_item(context_, row, std::move(seams)));
  }

  // The name is made from the item id, so a second attempt for the same item looks in the same
  // place as the first.
  fs::path temp_of(const QueuedFile& q) const {
    return engine::internal_tmp_dir(sync_root_) / engine::download_temp_name(q.item);
  }
  bool request_queued(std::int64_t item) {
    return int_value("SELECT count(*) FROM queue_download WHERE item_id = " +
                     std::to_string(item)) == 1;
  }
  // Returns the stored number, which callers compare with the enum cast to an integer.
  std::int64_t local_state(std::int64_t item) {
    return int_value("SELECT local_state FROM items WHERE id = " + std::to_string(item));
  }
  std::size_t requests(const char* path) { return server_.requests("GET", path).size(); }

  engine::EngineContext context_;
};

// 3000 bytes at the default chunk size of 1000 make three chunks, hence one node detail, three
// chunk requests and three progress events.
TEST_F(DownloadJobTest, APlaceholderBecomesTheServersFileWithProgressOnTheWay) {
  const std::string content = pattern_bytes(3000, 31);
  const QueuedFile q = queue_file(LocalState::Placeholder, content);
  EXPECT_EQ(download_outcome_text(download(q)), "Done");
  EXPECT_EQ(read_file(q.path), content);
  EXPECT_EQ(local_state(q.item), static_cast<std::int64_t>(LocalState::Hydrated));
  EXPECT_FALSE(request_queued(q.item));
  EXPECT_FALSE(entry_exists(temp_of(q)));
  EXPECT_EQ(requests("/nodes/*"), 1u);
  EXPECT_EQ(requests("/chunks/*"), 3u);
  const std::vector<events::TransferProgress> want = {
      {q.item, 1000, 3000, 1}, {q.item, 2000, 3000, 1}, {q.item, 3000, 3000, 1}};
  // Comparing whole lists fixes the order too: the byte counts have to arrive as 1000, 2000, 3000,
  // with none repeated or left out.
  EXPECT_EQ(sink_->progress(), want);
  ASSERT_EQ(sink_->downloaded().size(), 1u);
  // A finished download keeps its activity row, completed and with all 3000 bytes done. The failed
  // attempts checked further down leave none.
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE done = 3000"), 1);
}

// Size 0 means there is no chunk to fetch, yet the job still has to go through to the end: the
// file exists with 0 bytes and the row becomes Hydrated.
TEST_F(DownloadJobTest, AnEmptyFileIsMadeWithoutChunks) {
  const QueuedFile q = queue_file(LocalState::Placeholder, "");
  EXPECT_EQ(download_outcome_text(download(q)), "Done");
  EXPECT_TRUE(fs::is_regular_file(q.path));
  EXPECT_EQ(fs::file_size(q.path), 0u);
  EXPECT_EQ(requests("/chunks/*"), 0u);
  EXPECT_EQ(local_state(q.item), static_cast<std::int64_t>(LocalState::Hydrated));
}

// The cases with 0 details are settled from the database alone. The others need one node detail to
// learn that the node is deleted, gone or no newer than the item. Done here means the request was
// dropped, not that content arrived.
TEST_F(DownloadJobTest, RequestsThatNoLongerApplyAreDeletedWithAsFewRequestsAsPossible) {
  struct Case {
    const char* what;
    LocalState state;
    std::function<void(DownloadJobTest&, const QueuedFile&)> change;
    std::size_t details;  // node detail requests
  } cases[] = {
      {"an item gone", LocalState::Placeholder,
       [](DownloadJobTest& t, const QueuedFile& q) {
         t.exec("DELETE FROM items WHERE id = " + std::to_string(q.item));
       },
       0},
      {"local changes", LocalState::Dirty, [](DownloadJobTest&, const QueuedFile&) {}, 0},
      {"no node on the server yet", LocalState::Placeholder,
       [](DownloadJobTest& t, const QueuedFile& q) {
         t.exec("UPDATE items SET node_id = NULL WHERE id = " + std::to_string(q.item));
       },
       0},
      {"a folder", LocalState::Placeholder,
       [](DownloadJobTest& t, const QueuedFile& q) {
         t.exec("UPDATE items SET kind = 0 WHERE id = " + std::to_string(q.item));
       },
       0},
      {"deleted on the server", LocalState::Placeholder,
       [](DownloadJobTest& t, const QueuedFile& q) { t.server_.delete_node(q.node.id); }, 1},
      {"gone from the server", LocalState::Placeholder,
       [](DownloadJobTest& t, const QueuedFile& q) { t.server_.purge_node(q.node.id); }, 1},
      {"already current", LocalState::Hydrated, [](DownloadJobTest&, const QueuedFile&) {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QueuedFile q = queue_file(c.state, pattern_bytes(1500, 32));
    c.change(*this, q);
    // Cleared again after the change, so the counts below cover the job alone.
    server_.clear_requests();
    EXPECT_EQ(download_outcome_text(download(q)), "Done");
    EXPECT_FALSE(request_queued(q.item));
    EXPECT_EQ(requests("/nodes/*"), c.details);
    EXPECT_EQ(requests("/chunks/*"), 0u);
  }
}

// Done would let the worker take the undeleted row again at once, turn after turn.
TEST_F(DownloadJobTest, ARequestThatCannotBeDeletedEndsWithTheDeletionsError) {
  // A Dirty item makes the job drop its request, which leads straight to the delete that the
  // trigger aborts. The test looks for parts of the error, so the wording around the trigger's
  // message is free to differ.
  const QueuedFile q = queue_file(LocalState::Dirty, pattern_bytes(1000, 41));
  exec(
      "CREATE TRIGGER keep BEFORE DELETE ON queue_download "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  const std::string got = download_outcome_text(download(q));
  EXPECT_NE(got.find("database: "), std::string::npos) << got;
  EXPECT_NE(got.find("disk I/O error"), std::string::npos) << got;
  EXPECT_TRUE(request_queued(q.item));
}

TEST_F(DownloadJobTest, AnOpenLeaseOrAPauseDefersWithoutARequest) {
  const QueuedFile q = queue_file(LocalState::Placeholder, pattern_bytes(1500, 33));
  exec(
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
      "started_at, item_snapshot) VALUES (" +
      std::to_string(q.item) + ", 'op', 0, 0, 0, '{}')");
  // The two reasons are tried one after the other, with the lease deleted in between, so the
  // second Defer can only come from the pause.
  EXPECT_EQ(download_outcome_text(download(q)), "Defer");
  exec("DELETE FROM eviction_leases");
  shared_->scheduler->paused = scheduler::kPausedBySetting;
  EXPECT_EQ(download_outcome_text(download(q)), "Defer");
  shared_->scheduler->paused = 0;
  // Checked once for both attempts: neither removed the row and neither asked the server for the
  // node.
  EXPECT_TRUE(request_queued(q.item));
  EXPECT_EQ(requests("/nodes/*"), 0u);
}

TEST_F(DownloadJobTest, ABadManifestFailsBeforeAnyChunk) {
  // The true manifest has entries at 0, 1000 and 2000 that add up to 3000. Offset 1001 leaves one
  // byte uncovered after the first entry, and a size of 4000 is 1000 more than the entries hold.
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  } cases[] = {
      {"no manifest", [](nlohmann::json& j) { j["version"].erase("manifest"); },
       "protocol: node detail without a manifest"},
      {"a gap", [](nlohmann::json& j) { j["version"]["manifest"][1]["offset"] = 1001; },
       "protocol: manifest is not contiguous"},
      {"a short total", [](nlohmann::json& j) { j["version"]["size_bytes"] = 4000; },
       "protocol: manifest does not add up to the file size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QueuedFile q = queue_file(LocalState::Placeholder, pattern_bytes(3000, 34));
    rewrite_detail(c.change);
    EXPECT_EQ(download_outcome_text(download(q)), c.error);
    EXPECT_EQ(requests("/chunks/*"), 0u);
    // A bad answer does not settle the request: the row stays for a later attempt, and no activity
    // row is left behind.
    EXPECT_TRUE(request_queued(q.item));
    EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity"), 0);
  }
}

// A failure in the middle keeps what was assembled; the next attempt takes it from the partial
// file and asks the server only for the rest. Chunks after the failed one may or may not have
// been asked for by the first attempt (they run ahead, and one may reach the server after the
// attempt ended), so the requests are counted per chunk over both attempts.
TEST_F(DownloadJobTest, TheNextAttemptReusesWhatTheLastOneAssembled) {
  const std::string content = pattern_bytes(5000, 35);
  const QueuedFile q = queue_file(LocalState::Placeholder, content);
  const auto manifest = *detail(q.node.id).version->manifest;
  ASSERT_EQ(manifest.size(), 5u);
  // Counts by hash, because the hash is what tells one chunk request from another in the server's
  // log.
  const auto asked = [&](std::size_t chunk) {
    return server_.requests("GET", "/chunks/" + wire::content_hash_hex(manifest[chunk].hash))
        .size();
  };
  // Two chunks with equal bytes would share one path and one count, so the numbers below need five
  // different hashes.
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) ASSERT_NE(manifest[i].hash, manifest[j].hash);
  }
  // The refused chunk is the third, so the 2000 bytes before it can be assembled and kept.
  server_.add_fault({.method = "GET",
                     .path = "/chunks/" + wire::content_hash_hex(manifest[2].hash),
                     .fault = Fault::error(403, "FORBIDDEN", "not now")});
  server_.clear_requests();
  EXPECT_EQ(download_outcome_text(download(q)), "server: FORBIDDEN: not now");
  // The item is still a Placeholder after the failure: what was assembled sits in the temp file
  // and none of it has been committed.
  EXPECT_TRUE(entry_exists(temp_of(q)));
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity"), 0);
  EXPECT_EQ(local_state(q.item), static_cast<std::int64_t>(LocalState::Placeholder));

  server_.clear_faults();
  EXPECT_EQ(download_outcome_text(download(q)), "Done");
  // Comparing the whole content also checks the bytes taken over from the partial file, not just
  // those fetched now.
  EXPECT_EQ(read_file(q.path), content);
  // The first two chunks came from the partial file: asked once in all, by the first attempt.
  EXPECT_EQ(asked(0), 1u);
  EXPECT_EQ(asked(1), 1u);
  // The refused one once by each attempt; the rest by the second, perhaps by the first too.
  EXPECT_EQ(asked(2), 2u);
  for (std::size_t chunk : {3u, 4u}) {
    SCOPED_TRACE(chunk);
    EXPECT_GE(asked(chunk), 1u);
    EXPECT_LE(asked(chunk), 2u);
  }
  fs::path partial = temp_of(q);
  // += extends the file name itself and so names a sibling of the temp file; / would name an entry
  // inside it. Success has to remove this file as well.
  partial += ".partial";
  EXPECT_FALSE(entry_exists(partial));
}

TEST_F(DownloadJobTest, OnlyAContentMismatchOrAFullDiskDeletesTheTempFile) {
  // After a mismatch the kept bytes could be wrong, and on a full disk they would hold on to the
  // space that is missing, so the temp file goes. A refusal by the server says nothing against
  // what was assembled, so there it stays for the next attempt. The request remains queued in all
  // four cases.
  struct Case {
    const char* what;
    std::function<void(DownloadJobTest&)> fault;
    engine::AssemblyWrite write;
    std::string error_start;
    bool temp_kept;
  } cases[] = {
      {"the whole file differs",
       [](DownloadJobTest& t) {
         // The chunk hashes stay correct, so the chunks pass their own checks and the failure
         // comes from the check of the whole file.
         t.rewrite_detail(
             [](nlohmann::json& j) { j["version"]["content_hash"] = std::string(64, 'a'); });
       },
       {},
       "content hash mismatch for assembled file",
       false},
      {"a chunk differs",
       [](DownloadJobTest& t) {
         // skip = 1 lets one chunk request through unharmed, so the job meets both a good chunk
         // and a corrupt one.
         Fault f;
         f.corrupt_body = true;
         t.server_.add_fault({.method = "GET", .path = "/chunks/*", .skip = 1, .fault = f});
       },
       {},
       "content hash mismatch for chunk",
       false},
      {"the disk is full", [](DownloadJobTest&) {},
       [](int, const void*, std::size_t) -> ssize_t {
         // Fails the way write(2) does, by returning -1 with the reason in errno; the job has to
         // recognise ENOSPC there.
         errno = ENOSPC;
         return -1;
       },
       "i/o: ", false},
      {"the server refuses",
       [](DownloadJobTest& t) {
         t.server_.add_fault({.method = "GET",
                              .path = "/chunks/*",
                              .skip = 1,
                              .fault = Fault::error(403, "FORBIDDEN")});
       },
       {},
       "server: FORBIDDEN",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QueuedFile q = queue_file(LocalState::Placeholder, pattern_bytes(3000, 36));
    c.fault(*this);
    const std::string got = download_outcome_text(download(q, {.write = c.write}));
    // Only the start is compared, since the text may go on with details that the table leaves out.
    EXPECT_EQ(got.substr(0, c.error_start.size()), c.error_start) << got;
    EXPECT_EQ(entry_exists(temp_of(q)), c.temp_kept);
    EXPECT_TRUE(request_queued(q.item));
    // A fault that was not used up must not hit the next case.
    server_.clear_faults();
  }
}

// The world changes between the assembly and the commit.
TEST_F(DownloadJobTest, ChangesJustBeforeTheCommitAreRespected) {
  // There are three kinds of result. A local edit wins: nothing is installed and the request is
  // dropped. A renewed request lets the install go through but keeps the newer row. An open lease
  // fails the commit and keeps the row for a later attempt.
  struct Case {
    const char* what;
    LocalState state;
    std::function<void(DownloadJobTest&, const QueuedFile&)> change;
    std::string outcome;
    bool installed;
    bool queued_after;
  } cases[] = {
      {"edited locally", LocalState::Placeholder,
       [](DownloadJobTest& t, const QueuedFile& q) {
         t.exec("UPDATE items SET local_state = 2 WHERE id = " + std::to_string(q.item));
       },
       "Done", false, false},
      {"edited in place to the same size", LocalState::Hydrated,
       [](DownloadJobTest&, const QueuedFile& q) {
         // One flipped bit leaves the size as it was, so a size check cannot notice this edit.
         // Moving the mtime by 2 s makes the stat differ even where timestamps are coarse.
         std::string same = read_file(q.path);
         same[0] ^= 1;
         write_file(q.path, same);
         fs::last_write_time(q.path, fs::last_write_time(q.path) + std::chrono::seconds(2));
       },
       "Done", false, false},
      {"requested again", LocalState::Placeholder,
       [](DownloadJobTest& t, const QueuedFile& q) { t.queue(q.item); }, "Done", true, true},
      {"a lease opened", LocalState::Placeholder,
       [](DownloadJobTest& t, const QueuedFile& q) {
         t.exec(
             "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
             "started_at, item_snapshot) VALUES (" +
             std::to_string(q.item) + ", 'op', 0, 0, 0, '{}')");
       },
       "file in use", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = pattern_bytes(2000, 37);
    QueuedFile q = queue_file(c.state, content);
    // Without a newer version the job would end as already current before it reached the seam, and
    // the change would never be made.
    if (c.state == LocalState::Hydrated) {
      // Older content of the same size on disk, so the download has something to bring.
      server_.update_file(q.node.id, pattern_bytes(2000, 38), {.chunk_size = 1000});
    }
    const std::string before = read_file(q.path);
    std::string at_commit;
    // The change runs inside the job, once the assembly is over. at_commit is read after it,
    // because one of the cases edits the file itself.
    auto outcome = download(q, {.before_commit = [&] {
                              c.change(*this, q);
                              at_commit = read_file(q.path);
                            }});
    EXPECT_EQ(download_outcome_text(outcome), c.outcome);
    // Installed means that the file differs from what was there at the commit; the test's own edit
    // does not count.
    EXPECT_EQ(read_file(q.path) != at_commit, c.installed);
    EXPECT_EQ(request_queued(q.item), c.queued_after);
    exec("DELETE FROM eviction_leases");
  }
}

// A user's request on an adapter off paths first looks at local content.
TEST_F(DownloadJobTest, OffPathsAUserRequestIsSettledLocallyOrDownloadedAfresh) {
  auto off_path = std::make_shared<OffPathAdapter>(dir_ / "adapter store", [] { return true; });
  const auto plain = shared_->adapter;  // prepares the items on disk
  const std::string content = pattern_bytes(2000, 39);

  // Hydrated with older content: it becomes a placeholder without chunk rows, then downloads.
  QueuedFile q = queue_file(LocalState::Hydrated, pattern_bytes(2000, 40));
  {
    auto tx = shared_->db->lock();
    // This row plays a chunk of the old content. Its length of 2000 tells it from the new chunks
    // of 1000, so the counts below show that it was removed and that two new rows were made.
    wire::ContentHash h{};
    ASSERT_TRUE(store::record_local_chunk(tx.connection(), h, q.item, 0, 2000, 1));
  }
  server_.update_file(q.node.id, content, {.chunk_size = 1000});
  // Swapped after the item is prepared, because make_placeholder uses whatever adapter the shared
  // record holds at the time.
  shared_->adapter = off_path;
  EXPECT_EQ(download_outcome_text(download(q)), "Done");
  EXPECT_EQ(off_path->installs, 1);
  // The installed content is found in the adapter's own store under the item id, not at q.path.
  EXPECT_EQ(read_file(dir_ / "adapter store" / std::to_string(q.item)), content);
  EXPECT_EQ(local_state(q.item), static_cast<std::int64_t>(LocalState::Hydrated));
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local WHERE len = 1000"), 2);
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local WHERE len = 2000"), 0);

  // A request renewed meanwhile: this one is settled without a word to the server.
  shared_->adapter = plain;
  QueuedFile r = queue_file(LocalState::Placeholder, content);
  shared_->adapter = off_path;
  // r still carries the generation from queue_file, so download(r) acts for a request that has
  // been replaced. The newer row has to survive it with its generation unchanged.
  const std::int64_t renewed = queue(r.item);
  EXPECT_EQ(download_outcome_text(download(r)), "Done");
  EXPECT_EQ(requests("/nodes/*"), 0u);
  EXPECT_EQ(int_value("SELECT gen FROM queue_download WHERE item_id = " + std::to_string(r.item)),
            renewed);

  // A policy request (priority 1) skips the local look and downloads.
  store::DownloadRequestRow policy{.item_id = r.item, .priority = 1, .attempts = 0, .gen = renewed};
  // With the renewed generation this is the current request. The install count goes from 1 to 2,
  // which also shows that the outdated request before it installed nothing.
  EXPECT_EQ(download_outcome_text(run(engine::download_item(context_, policy))), "Done");
  EXPECT_EQ(off_path->installs, 2);
}

}  // namespace
}  // namespace zimbrel::core::testing
