// The chunk fetch against the test drive server: ordered results, resumption, grants, limits.
#include "engine/downloads/chunk_fetch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "download_fixture.hpp"
#include "engine/downloads/download_manifest.hpp"
#include "file_helpers.hpp"
#include "runtime/select.hpp"
#include "runtime/shutdown.hpp"
#include "store/local_chunks.hpp"

namespace zimbrel::core::testing {
namespace {

namespace fs = std::filesystem;
using engine::ChunkPieces;
using server::Fault;
using server::FaultRule;

constexpr const char* kChunks = "/chunks/*";

// Each test calls prepare() to put a file on the server, then runs the fetch directly with fetch()
// or on another thread with fetch_later(). It then compares the results with content_ and the
// server's request log with the expected counts.
class ChunkFetchTest : public DownloadTest {
 protected:
  // The node's current version on the server as the fetch sees it.
  void prepare(const std::string& content, std::uint32_t chunk_size) {
    content_ = content;
    // The counter gives every call a new file name, so a test can prepare several files in a loop.
    node_ = server_file("f" + std::to_string(++files_) + ".bin", content, chunk_size);
    detail_ = detail(node_.id);
    ASSERT_TRUE(detail_.version && detail_.version->manifest && detail_.chunk_grant);
    // Drops the requests made by the setup itself, so the counts below start at zero for the
    // fetch.
    server_.clear_requests();
  }

  std::shared_ptr<engine::ChunkFetchInput> input(std::optional<fs::path> partial = {}) {
    auto in = std::make_shared<engine::ChunkFetchInput>();
    in->shared = shared_;
    // The grant's age starts at the test clock's current time, so a test makes it old by advancing
    // the clock after this call.
    in->grant = std::make_shared<engine::ChunkGrant>(*detail_.chunk_grant, clock_->now());
    in->node_id = detail_.node.id;
    in->version_id = detail_.version->id;
    in->partial = std::move(partial);
    // The budget and the handle belong to the fixture and are shared by all inputs of a test. Byte
    // counts therefore add up over several fetches unless handle_->done is reset.
    in->budget = budget_;
    in->handle = handle_;
    return in;
  }

  // Every result in manifest order, up to and including the first failure.
  std::vector<Result<std::string>> fetch(std::optional<fs::path> partial = {}) {
    auto in = input(std::move(partial));
    auto body = [&]() -> boost::asio::awaitable<std::vector<Result<std::string>>> {
      std::vector<Result<std::string>> out;
      engine::ChunkStream stream(in, *detail_.version->manifest);
      // next() gives an empty value at the end of the manifest and a failed Result for a failed
      // chunk. Leaving the loop destroys the stream, which cancels the chunks still running.
      while (auto r = co_await stream.next()) {
        if (!*r) {
          out.push_back(fail(std::move(r->error())));
          break;
        }
        out.push_back(joined(**r));
      }
      co_return out;
    };
    return run(body());
  }
  // fetch() on a thread of its own, for tests that hold requests meanwhile.
  std::future<std::vector<Result<std::string>>> fetch_later() {
    return std::async(std::launch::async, [this] { return fetch(); });
  }

  // The concatenation of the results; the test fails on a failed chunk.
  std::string whole(const std::vector<Result<std::string>>& results) {
    std::string out;
    for (const auto& r : results) {
      EXPECT_TRUE(r) << r.error().text();
      if (r) out += *r;
    }
    return out;
  }

  std::size_t chunk_requests() { return server_.requests("GET", kChunks).size(); }
  // The fetch asks for the node's detail to renew its grant, so after prepare() this counts the
  // renewals.
  std::size_t detail_requests() { return server_.requests("GET", "/nodes/*").size(); }

  std::string content_;
  server::NodeInfo node_;
  wire::NodeDetail detail_;
  std::shared_ptr<common::Semaphore> budget_ = engine::make_chunk_budget();
  std::shared_ptr<store::TransferHandle> handle_ = std::make_shared<store::TransferHandle>();
};

TEST_F(ChunkFetchTest, ChunksArriveInManifestOrderAndEveryByteCounts) {
  // 10,500 bytes in chunks of 1,000 make ten full chunks and a last one of 500, hence the eleven
  // results and requests.
  prepare(pattern_bytes(10 * 1000 + 500, 3), 1000);
  ASSERT_EQ(detail_.version->manifest->size(), 11u);  // more chunks than tasks
  const auto results = fetch();
  EXPECT_EQ(results.size(), 11u);
  EXPECT_EQ(whole(results), content_);
  EXPECT_EQ(handle_->done.load(), content_.size());
  EXPECT_EQ(chunk_requests(), 11u);
  EXPECT_EQ(detail_requests(), 0u);
  // The permits may come back slightly after the last result is delivered, so this waits for the
  // full counts instead of reading them once.
  EXPECT_TRUE(eventually([&] {
    return shared_->scheduler->download_permits->available() == scheduler::kDownloadPermits &&
           budget_->available() == engine::kBudgetPermits;
  }));
}

// A chunk gets one request and up to three resumptions. handle_->done counts the bytes received,
// without counting any twice, and keeps them when the chunk fails.
TEST_F(ChunkFetchTest, ABodyCutShortResumesWithRangeUpToThreeTimes) {
  const auto one_short = [](const std::string& body) { return body.substr(0, body.size() - 1); };
  struct Case {
    const char* what;
    Fault fault;
    int times;
    std::size_t requests;
    std::string error;  // "" for success
    std::uint64_t counted;
  } cases[] = {
      {"one byte short three times", Fault::rewrite(one_short), 3, 4, "", 5000},
      {"one byte short four times", Fault::rewrite(one_short), 4, 4,
       "network: chunk download interrupted", 4999},
      {"connection cut",
       [] {
         Fault f;
         f.cut_after = 1234;
         return f;
       }(),
       1, 2, "", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(pattern_bytes(5000, 4), 5000);
    // The handle outlives the case, so the previous case's bytes have to be cleared.
    handle_->done = 0;
    server_.add_fault({.method = "GET", .path = kChunks, .times = c.times, .fault = c.fault});
    const auto results = fetch();
    ASSERT_EQ(results.size(), 1u);
    if (c.error.empty()) {
      EXPECT_EQ(whole(results), content_);
    } else {
      ASSERT_FALSE(results[0]);
      EXPECT_EQ(results[0].error().text(), c.error);
    }
    EXPECT_EQ(handle_->done.load(), c.counted);
    const auto requests = server_.requests("GET", kChunks);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_FALSE(requests[0].header("Range"));
    // Resumption starts at the number of bytes already held. That stays 4999 through all retries
    // of the short bodies, as the empty ones add nothing.
    const std::string resume = c.fault.cut_after ? "bytes=1234-" : "bytes=4999-";
    for (std::size_t i = 1; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].header("Range"), resume);
    server_.clear_faults();
  }
}

// Each case gives a distinct error text. The longer body is reported by its length and not as a
// hash mismatch, and a resumption answered in full is refused because its bytes would repeat the
// first 100.
TEST_F(ChunkFetchTest, BodiesThatCannotBeTheChunkFailIt) {
  prepare(pattern_bytes(3000, 5), 3000);
  const auto hash = wire::content_hash_hex((*detail_.version->manifest)[0].hash);
  struct Case {
    const char* what;
    std::vector<Fault> faults;  // in the order requests meet them
    std::string error;
  } cases[] = {
      {"a longer body",
       {Fault::rewrite([](const std::string& b) { return b + "x"; })},
       "protocol: chunk body longer than its manifest entry"},
      {"other bytes",
       {[] {
         Fault f;
         f.corrupt_body = true;
         return f;
       }()},
       "content hash mismatch for chunk " + hash},
      {"a resumption answered whole",
       {Fault::rewrite([](const std::string& b) { return b.substr(0, 100); }),
        [] {
          Fault f;
          f.ignore_range = true;
          return f;
        }()},
       "protocol: server ignored the Range header"},
      {"the chunk gone",
       {Fault::error(404, "NOT_FOUND", "no such chunk")},
       "server: NOT_FOUND: no such chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Fault& f : c.faults)
      server_.add_fault({.method = "GET", .path = kChunks, .fault = f});
    const auto results = fetch();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().text(), c.error);
    server_.clear_faults();
  }
}

// Eight chunks refused together renew the grant once; each then starts over with the new one.
TEST_F(ChunkFetchTest, EightRefusedGrantsCauseOneRefresh) {
  // 8 * 700 bytes in chunks of 700 make exactly eight chunks, one for each request that can run at
  // a time.
  prepare(pattern_bytes(8 * 700, 6), 700);
  const int hold =
      server_.add_fault({.method = "GET", .path = kChunks, .times = 8, .fault = Fault::held()});
  auto fetched = fetch_later();
  // All eight must have been sent with the old grant before it is invalidated. Otherwise a late
  // chunk could start with the new grant and the counts would differ.
  ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) == 8; }));
  server_.invalidate_chunk_grants();
  EXPECT_EQ(server_.release_fault(hold), 8);
  EXPECT_EQ(whole(fetched.get()), content_);
  EXPECT_EQ(detail_requests(), 1u);
  // Eight refused requests and eight repeated ones.
  EXPECT_EQ(chunk_requests(), 16u);
}

// Ten chunks are wanted, but with eight requests held no download permit is left and the other two
// wait. After the release they follow, which makes ten requests in all.
TEST_F(ChunkFetchTest, EightRequestsAtMostAreInFlight) {
  prepare(pattern_bytes(10 * 700, 7), 700);
  const int hold = server_.add_fault(
      {.method = "GET", .path = kChunks, .times = server::kAlways, .fault = Fault::held()});
  auto fetched = fetch_later();
  ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) == 8; }));
  EXPECT_EQ(chunk_requests(), 8u);
  EXPECT_EQ(shared_->scheduler->download_permits->available(), 0u);
  server_.release_fault(hold);
  EXPECT_EQ(whole(fetched.get()), content_);
  EXPECT_EQ(chunk_requests(), 10u);
}

// The held request is refused once the grants are invalid. The renewal then shows a version other
// than the one being fetched, and the chunk fails, so that bytes of two versions cannot end up in
// one file.
TEST_F(ChunkFetchTest, ANewVersionDuringTheDownloadFailsIt) {
  prepare(pattern_bytes(2000, 8), 2000);
  const int hold = server_.add_fault({.method = "GET", .path = kChunks, .fault = Fault::held()});
  auto fetched = fetch_later();
  ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) == 1; }));
  server_.update_file(node_.id, "another version", {.chunk_size = 2000});
  server_.invalidate_chunk_grants();
  server_.release_fault(hold);
  const auto results = fetched.get();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().text(),
            "network: the file changed on the server during the download");
  EXPECT_EQ(detail_requests(), 1u);
}

// Tests both sides of the limit: one second below fifty minutes the grant is still used, and at
// kGrantMaxAge it is renewed before the chunk is requested, not after a refusal.
TEST_F(ChunkFetchTest, AGrantOfFiftyMinutesIsRenewedBeforeTheNextRequest) {
  struct Case {
    std::chrono::seconds age;
    std::size_t refreshes;
  } cases[] = {{std::chrono::seconds(2999), 0}, {engine::kGrantMaxAge, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    prepare(pattern_bytes(1500, 9), 1500);
    auto in = input();
    // Must follow input(), which stamps the grant with the current time. Advancing first would
    // leave the grant new.
    clock_->advance(c.age);
    auto body = [&]() -> boost::asio::awaitable<Result<ChunkPieces>> {
      co_return co_await engine::fetch_chunk(in, (*detail_.version->manifest)[0]);
    };
    auto got = run(body());
    ASSERT_TRUE(got) << got.error().text();
    const auto log = server_.requests();
    // One request for the chunk, plus one for the detail if the grant was renewed. The chunk's
    // request has to be the last.
    ASSERT_EQ(log.size(), c.refreshes + 1);
    EXPECT_EQ(log.back().method, "GET");
    EXPECT_TRUE(log.back().path().find("/chunks/") != std::string::npos);
    EXPECT_EQ(detail_requests(), c.refreshes);
    // A renewed grant carries the current time. One that was kept still has its original time,
    // which is now minus the age.
    EXPECT_EQ(in->grant->fetched_at,
              clock_->now() - (c.refreshes ? std::chrono::seconds(0) : c.age));
  }
}

// The file has three chunks, but fetch() stops at the first failure, so one cancelled result is
// expected. The pause is set before the stream exists, so no request may go out.
TEST_F(ChunkFetchTest, APausedConnectionCancelsChunksBeforeAnyRequest) {
  prepare(pattern_bytes(1500, 10), 500);
  shared_->scheduler->paused = scheduler::kPausedBySetting;
  const auto results = fetch();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(chunk_requests(), 0u);
}

// Covers both local sources in one fetch. The server has the content too, so only the request
// count shows that the disk was used.
TEST_F(ChunkFetchTest, ChunksOnDiskCostNoRequest) {
  prepare(pattern_bytes(3000, 11), 1000);
  // The first chunk in the previous attempt's file, the others in another Hydrated file.
  write_file(sync_root_ / ".zimbrel/tmp/5.partial", content_.substr(0, 1000));
  server::NodeInfo other;
  other.name = "copy.bin";
  const auto copy = add_item(other, store::LocalState::Hydrated);
  write_file(item_file("copy.bin"), content_);
  {
    auto tx = shared_->db->lock();
    for (const auto& e : *detail_.version->manifest) {
      ASSERT_TRUE(store::record_local_chunk(tx.connection(), e.hash, copy,
                                            static_cast<std::int64_t>(e.offset), e.size, 1));
    }
  }
  EXPECT_EQ(whole(fetch(fs::path(".zimbrel/tmp/5.partial"))), content_);
  EXPECT_EQ(chunk_requests(), 0u);
  EXPECT_EQ(handle_->done.load(), 0u);  // the handle counts network bytes only
  // All three rows start with last_used = 1. The two chunks read from copy.bin had theirs updated,
  // while the first came from the partial file and left its row alone.
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local WHERE last_used = 1"), 1);
}

// Races the first chunk against a stop signal. When the signal wins, the coroutine ends and
// destroys the stream while all eight requests are still held.
TEST_F(ChunkFetchTest, DroppingTheStreamCancelsItsChunks) {
  prepare(pattern_bytes(10 * 700, 12), 700);
  const int hold = server_.add_fault(
      {.method = "GET", .path = kChunks, .times = server::kAlways, .fault = Fault::held()});
  common::Shutdown stop;
  auto in = input();
  auto body = [&]() -> boost::asio::awaitable<void> {
    engine::ChunkStream stream(in, *detail_.version->manifest);
    auto first = stream.next();
    auto stopped = stop.wait();
    auto raced = common::select(std::move(first), std::move(stopped));
    co_await std::move(raced);
  };
  auto done = std::async(std::launch::async, [&] { run(body()); });
  // Waits until all eight slots are in use, so that the check below proves they were given back
  // and not just unused.
  ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) == 8; }));
  stop.fire();
  done.get();
  // Still held by the server, yet every permit and slot is back.
  EXPECT_TRUE(eventually([&] {
    return shared_->scheduler->download_permits->available() == scheduler::kDownloadPermits &&
           budget_->available() == engine::kBudgetPermits;
  }));
  // Comes after the check on purpose: releasing earlier would let the requests finish normally and
  // hide a missing cancellation.
  server_.release_fault(hold);
}

}  // namespace
}  // namespace zimbrel::core::testing
