/*
 * Sends chunk checks, uploads, downloads and version commits through a real client to a drive
 * server run by the test, then compares the results with the requests the server recorded. The
 * base fixture creates a user, a device and the client; the fetch and commit fixtures build on it
 * and add a file on the server, which gives them a grant and a hash or a base version. Injected
 * faults show what is retried, what goes back to the caller and which backoff gate counts the
 * failure.
 */
#include "remote/chunk_requests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chunking/content_hash.hpp"
#include "drive_server.hpp"
#include "remote/node_requests.hpp"
#include "remote/server_url.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::remote {
namespace {

namespace ds = zimbrel::testing::drive_server;
namespace asio = boost::asio;
using core::test::run_task;

// BLAKE3 over the raw bytes. BLAKE3 takes unsigned bytes, hence the cast.
wire::ContentHash hash_of(std::string_view bytes) {
  return common::blake3_of(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// ASSERT macros need a function returning void, so a bad text is recorded as a failure and the
// zero id is returned.
Uuid uuid_of(const std::string& text) {
  auto id = Uuid::parse(text);
  EXPECT_TRUE(id) << text;
  return id.value_or(Uuid{});
}

class ChunkRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = server_.add_user("ann@example.com", "secret");
    device_ = server_.add_device(user_.id);
    // The derived fixtures create their files below this node.
    root_ = server_.space(user_.personal_space_id)->root_node_id;
    auto url = normalize_server_url(server_.base_url());
    ASSERT_TRUE(url) << url.error().text();
    RemoteClientConfig config;
    config.retry_base = std::chrono::milliseconds(1);  // retries of faults come at once
    config.retry_max = std::chrono::milliseconds(1);
    auto client = build_remote_client(*url, device_.token, config);
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
  }

  // A feeder of `data` in pieces of 100000 bytes that counts how often it started.
  BodyFeeder feeder_of(const std::string& data) {
    // Holds `data` by reference, so the string must outlive the upload. put() meets this by
    // running the whole task before it returns.
    return [this, &data](BodyFeed& feed, std::uint64_t run) -> asio::awaitable<Result<void>> {
      opens_.fetch_add(1);
      for (std::size_t at = 0; at < data.size(); at += 100000) {
        // A refused push means that this run is over, for example after a rewind, so the rest is
        // not sent. The feeder still reports success, because the fault, if there was one, is not
        // its own.
        if (!co_await feed.push(run, data.substr(at, 100000))) break;
      }
      co_return Result<void>();
    };
  }
  // The hash can be given separately, so that a test can claim a wrong one for the bytes.
  Result<void> put(const std::string& data, std::optional<wire::ContentHash> hash = std::nullopt) {
    return run_task(
        put_chunk(*client_, hash.value_or(hash_of(data)), data.size(), feeder_of(data)));
  }
  std::vector<ds::RecordedRequest> requests(const std::string& method, const std::string& path) {
    return server_.requests(method, path);
  }

  ds::DriveServer server_;
  ds::UserInfo user_;
  ds::DeviceInfo device_;
  std::string root_;
  std::shared_ptr<RemoteClient> client_;
  std::atomic<int> opens_{0};
};

TEST_F(ChunkRequestsTest, CheckSendsTheHashesInOrderAndReturnsTheMissingOnes) {
  const std::string stored = "already there";
  // Puts one chunk on the server, so that the check has something to leave out of its answer.
  ASSERT_TRUE(put(stored));
  std::vector<wire::ContentHash> hashes;
  for (int i = 0; i < 999; ++i) hashes.push_back(hash_of(fmt::format("chunk {}", i)));
  // 999 new hashes and the stored one make 1000, exactly the limit. Its place in the middle shows
  // that the missing ones keep their order on both sides of the gap.
  hashes.insert(hashes.begin() + 500, hash_of(stored));
  ASSERT_EQ(hashes.size(), kMaxCheckHashes);

  auto missing = run_task(check_chunks(*client_, hashes));
  ASSERT_TRUE(missing) << missing.error().text();
  std::vector<wire::ContentHash> expected = hashes;
  expected.erase(expected.begin() + 500);
  EXPECT_EQ(*missing, expected);

  // Written out by hand, so that the comparison covers order, separators and the hex form byte for
  // byte.
  std::string body = R"({"hashes":[)";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    body += fmt::format(R"({}"{}")", i == 0 ? "" : ",", wire::content_hash_hex(hashes[i]));
  }
  body += "]}";
  const auto sent = requests("POST", "/chunks/check");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, body);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

TEST_F(ChunkRequestsTest, CheckOfTooManyOrNoHashesSendsNothing) {
  // 1001 hashes, one over the limit. They are refused as a whole rather than split into two
  // requests, and the empty list below succeeds without a request.
  std::vector<wire::ContentHash> too_many(kMaxCheckHashes + 1);
  auto refused = run_task(check_chunks(*client_, too_many));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid input: at most 1000 hashes per check");
  auto none = run_task(check_chunks(*client_, {}));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(requests("", "/chunks/check").empty());
}

TEST_F(ChunkRequestsTest, UploadStreamsTheBodyWithItsLength) {
  std::string largest(kMaxChunkBytes, '\0');
  // The pattern repeats after 251 bytes, which does not divide the piece size: 100000 leaves a
  // remainder of 102. Neighbouring pieces therefore start at different points of it, and a swapped
  // or repeated piece would show.
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(put(largest));
  EXPECT_EQ(server_.chunk(wire::content_hash_hex(hash_of(largest))), largest);
  const auto sent = requests("PUT", "/chunks/*");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path(), "/api/v1/chunks/" + wire::content_hash_hex(hash_of(largest)));
  // The length is declared up front, taken from the argument of put_chunk and not from what the
  // feeder pushes.
  EXPECT_EQ(sent[0].header("content-length"), std::to_string(kMaxChunkBytes));
  EXPECT_EQ(sent[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(sent[0].header("idempotency-key"), std::nullopt);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + device_.token);
}

TEST_F(ChunkRequestsTest, UploadRefusesEmptyAndOversizedChunks) {
  // The first sizes outside the range on either side: 0 and 8,388,609 bytes.
  for (std::uint64_t length : {std::uint64_t{0}, kMaxChunkBytes + 1}) {
    SCOPED_TRACE(length);
    const std::string data(length, 'x');
    auto refused = put(data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid input: chunk size must be 1 byte to 8 MiB");
  }
  // The size is checked before anything else happens: the feeder does not start and the server
  // sees no request.
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(requests("PUT", "/chunks/*").empty());
}

TEST_F(ChunkRequestsTest, UploadStartsTheBodyAfreshOnEveryAttempt) {
  // Without `times` the fault hits one request, so the second attempt gets through.
  server_.add_fault(
      {.method = "PUT", .path = "/chunks/*", .fault = ds::Fault::error(503, "UNAVAILABLE")});
  const std::string data = "retried chunk";
  ASSERT_TRUE(put(data));
  EXPECT_EQ(requests("PUT", "/chunks/*").size(), 2u);
  // The feeder runs again from its first byte on each attempt, so a feeder must be able to produce
  // its bytes more than once.
  EXPECT_EQ(opens_, 2);
  EXPECT_EQ(server_.chunk(wire::content_hash_hex(hash_of(data))), data);
}

TEST_F(ChunkRequestsTest, AnyTwoHundredAnswerToAnUploadSucceeds) {
  server_.add_fault({.method = "PUT", .path = "/chunks/*", .fault = ds::Fault::bare(204)});
  // The status alone decides; the answer needs no body.
  EXPECT_TRUE(put("no content answer"));
}

TEST_F(ChunkRequestsTest, TheFeedersOwnErrorEndsTheAttemptAndIsRetriedOnlyWhenTransient) {
  struct Case {
    CoreError error;
    int runs;  // attempts made
  };
  // A changed file counts as transient and uses up three attempts. Cancellation and an I/O error
  // end the upload on the first.
  const Case cases[] = {
      {CoreError::file_changed(), 3},
      {CoreError::cancelled(), 1},
      {CoreError::io_errno(EIO), 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error.text());
    // The counter belongs to the fixture, so each case has to start it from zero.
    opens_ = 0;
    BodyFeeder failing = [&](BodyFeed& feed, std::uint64_t run) -> asio::awaitable<Result<void>> {
      opens_.fetch_add(1);
      (void)co_await feed.push(run, "part");
      co_return fail(tc.error);
    };
    auto failed = run_task(put_chunk(*client_, hash_of("part and rest"), 13, failing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), tc.error.kind());
    EXPECT_EQ(opens_, tc.runs);
  }
  // None of the 3 + 1 + 1 attempts is among the recorded requests, as no body reached its declared
  // length.
  EXPECT_TRUE(requests("PUT", "/chunks/*").empty());
}

TEST_F(ChunkRequestsTest, AHashMismatchComesBackAsTheServersError) {
  // The path names the hash of other bytes, and the server finds the difference once it has the
  // body.
  auto refused = put("these bytes", hash_of("other bytes"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().server_code(), ErrorCode::ChunkHashMismatch);
  EXPECT_EQ(requests("PUT", "/chunks/*").size(), 1u) << "final, not retried";
}

// Adds a file of one chunk, together with the hash and the grant needed to fetch that chunk.
class ChunkFetchTest : public ChunkRequestsTest {
 protected:
  void SetUp() override {
    ChunkRequestsTest::SetUp();
    // 1.5 MiB with a chunk size of 2 MiB gives a single chunk, so the chunk's bytes are the whole
    // file.
    content_.resize(1536 * 1024);
    // The period of 253 does not divide 1 MiB: the byte at offset 1048576 has the value 144, not
    // 0, so a tail cannot be taken for the start of the file.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i % 253);
    node_ = server_.create_file(root_, "big.bin", content_, {.chunk_size = 2 * 1024 * 1024});
    auto detail = run_task(get_node_detail(*client_, uuid_of(node_.id)));
    ASSERT_TRUE(detail) << detail.error().text();
    ASSERT_TRUE(detail->chunk_grant && detail->version && detail->version->manifest);
    ASSERT_EQ(detail->version->manifest->size(), 1u);
    grant_ = *detail->chunk_grant;
    hash_ = (*detail->version->manifest)[0].hash;
  }
  // Without a grant the fixture's own is used. An empty string is a given grant and is passed on
  // as it is.
  Result<std::string> fetch(std::uint64_t offset, std::optional<std::string> grant = {}) {
    // The closure is a temporary, but it lives until the end of the full expression, and by then
    // run_task has finished the coroutine that uses its captures.
    return run_task([&]() -> boost::asio::awaitable<Result<std::string>> {
      auto answer = co_await get_chunk(*client_, hash_, grant.value_or(grant_), offset);
      if (!answer) co_return fail(std::move(answer.error()));
      co_return co_await answer->read_body_limited(kMaxChunkBytes);
    }());
  }

  std::string content_;
  ds::NodeInfo node_;
  std::string grant_;
  wire::ContentHash hash_{};
};

TEST_F(ChunkFetchTest, AFreshFetchSendsTheGrantAndNoRange) {
  auto bytes = fetch(0);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, content_);
  const auto sent = requests("GET", "/chunks/*");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-chunk-grant"), grant_);
  // An offset of 0 asks for the whole chunk, so no Range header goes out.
  EXPECT_EQ(sent[0].header("range"), std::nullopt);
}

TEST_F(ChunkFetchTest, AResumedFetchAsksForTheRestAndAcceptsOnlyPartialContent) {
  auto rest = fetch(1048576);
  ASSERT_TRUE(rest) << rest.error().text();
  // What comes back is the last 512 KiB only; the caller has to join it to the bytes it already
  // has.
  EXPECT_EQ(*rest, content_.substr(1048576));
  EXPECT_EQ(requests("GET", "/chunks/*").back().header("range"), "bytes=1048576-");

  // Drops the first fetch, so that the count below covers the second one alone.
  server_.clear_requests();
  // The server then sends the chunk from byte 0. Appended to the bytes before the offset, that
  // would give wrong content, so the client fails instead of passing the answer on.
  server_.add_fault({.method = "GET", .path = "/chunks/*", .fault = {.ignore_range = true}});
  auto ignored = fetch(1048576);
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().text(), "protocol: server ignored the Range header");
  EXPECT_EQ(requests("GET", "/chunks/*").size(), 1u) << "not retried";
}

TEST_F(ChunkFetchTest, ARefusedGrantIsLeftToTheCaller) {
  server_.invalidate_chunk_grants();
  auto refused = fetch(0);
  ASSERT_FALSE(refused);
  // The server's code reaches the caller, who needs a new grant to go on; another attempt with the
  // old one would fail in the same way, and the single request shows that none is made.
  EXPECT_EQ(refused.error().server_code(), ErrorCode::ChunkGrantInvalid);
  EXPECT_EQ(requests("GET", "/chunks/*").size(), 1u);
  // An empty grant is still sent.
  auto empty = fetch(0, std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(requests("GET", "/chunks/*").back().header("x-chunk-grant"), "");
}

TEST_F(ChunkFetchTest, AGrantThatIsNotAHeaderValueSendsNothing) {
  // A line break would end the header and start another one. The client refuses the value before
  // it sends anything.
  auto refused = fetch(0, std::string("grant\r\nx-injected: 1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_TRUE(requests("GET", "/chunks/*").empty());
  // A fault in the arguments says nothing about the server, so it does not count towards the
  // backoff.
  EXPECT_EQ(client_->chunk_gate().state().failures, 0u);
}

class CommitTest : public ChunkRequestsTest {
 protected:
  void SetUp() override {
    ChunkRequestsTest::SetUp();
    // Gives the node a current version, which the commits below name as their base.
    node_ = server_.create_file(root_, "a.txt", "old");
  }
  ds::NodeInfo node_;
};

TEST_F(CommitTest, TheBodyHoldsAllFiveMembersInOrder) {
  const std::string data = "hello";
  // Uploaded first because the manifest refers to the chunk by its hash.
  ASSERT_TRUE(put(data));
  const wire::ContentHash hash = hash_of(data);
  const Uuid base = uuid_of(*node_.current_version_id);
  const Uuid key = uuid_of("01890a5d-ac96-774b-bcce-b302099a8057");
  // The time is in microseconds since the epoch: 1700000000123456 is 2023-11-14T22:13:20 with a
  // fraction of .123456. The single chunk is the whole file, so file and chunk share one hash.
  CommitRequest request{.modified_at = 1700000000123456,
                        .size = 5,
                        .content_hash = hash,
                        .manifest = {{.hash = hash, .size = 5, .offset = 0}},
                        .base_version_id = base};
  auto committed = run_task(commit_version(*client_, uuid_of(node_.id), request, key));
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(committed->version.size_bytes, 5u);
  EXPECT_EQ(server_.content(node_.id), data);
  // The client notes its own commit under the node and its changelog_seq, so looking past the
  // number just before it finds the commit.
  EXPECT_TRUE(client_->own_commits().after(uuid_of(node_.id), committed->changelog_seq - 1));

  const std::string hex = wire::content_hash_hex(hash);
  const auto sent = requests("POST", "/nodes/*/commit");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path(), "/api/v1/nodes/" + node_.id + "/commit");
  // Compared as text, so a change in the order of members or in the digits of the time shows up as
  // well.
  EXPECT_EQ(sent[0].body,
            fmt::format(R"({{"modified_at":"2023-11-14T22:13:20.123456Z","size":5,)"
                        R"("content_hash":"{0}","manifest":[{{"hash":"{0}","size":5,"offset":0}}],)"
                        R"("base_version_id":"{1}"}})",
                        hex, base.to_string()));
  EXPECT_EQ(sent[0].header("idempotency-key"), key.to_string());
}

TEST_F(CommitTest, AnEmptyFileWithoutABaseWritesZeroAnEmptyManifestAndNull) {
  const wire::ContentHash empty_hash = hash_of("");
  // No base version is set here, and it must go out as null rather than be left out. Time 0 is the
  // epoch, still written with six digits after the point.
  CommitRequest request{.modified_at = 0, .size = 0, .content_hash = empty_hash, .manifest = {}};
  (void)run_task(commit_version(*client_, uuid_of(node_.id), request, std::nullopt));
  const auto sent = requests("POST", "/nodes/*/commit");
  // The commit's own result is dropped above, since this test is about the request and not about
  // the server's verdict.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            fmt::format(R"({{"modified_at":"1970-01-01T00:00:00.000000Z","size":0,)"
                        R"("content_hash":"{}","manifest":[],"base_version_id":null}})",
                        wire::content_hash_hex(empty_hash)));
  EXPECT_EQ(sent[0].header("idempotency-key"), std::nullopt);
}

TEST_F(CommitTest, RetriesCarryTheSameKeyAndBody) {
  server_.add_fault(
      {.method = "POST", .path = "/nodes/*/commit", .fault = ds::Fault::error(503, "UNAVAILABLE")});
  // With the same key on both attempts a server can recognise the second as a repeat, even if the
  // first had already taken effect. A new key per attempt would lose that.
  const Uuid key = uuid_of("01890a5d-ac96-774b-bcce-b302099a8058");
  CommitRequest request{.size = 0,
                        .content_hash = hash_of(""),
                        .base_version_id = uuid_of(*node_.current_version_id)};
  auto committed = run_task(commit_version(*client_, uuid_of(node_.id), request, key));
  ASSERT_TRUE(committed) << committed.error().text();
  const auto sent = requests("POST", "/nodes/*/commit");
  // One attempt that met the 503 and one that succeeded.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(sent[0].header("idempotency-key"), key.to_string());
  EXPECT_EQ(sent[1].header("idempotency-key"), key.to_string());
}

// Chunk transfers and JSON requests back off at separate gates: failing chunk uploads leave the
// check and the commit free to go, and the other way round.
TEST_F(CommitTest, ChunkTransfersAndJsonRequestsUseSeparateGates) {
  server_.add_fault({.method = "PUT",
                     .path = "/chunks/*",
                     .times = ds::kAlways,
                     .fault = ds::Fault::error(503, "UNAVAILABLE")});
  ASSERT_FALSE(put("never stored"));
  // One failure for each of the three attempts of a single upload.
  EXPECT_EQ(client_->chunk_gate().state().failures, 3u);
  EXPECT_EQ(client_->api_gate().state().failures, 0u);

  // The upload fault would otherwise still be in force when the last upload below has to succeed.
  server_.clear_faults();
  server_.add_fault({.method = "POST",
                     .path = "/chunks/check",
                     .times = ds::kAlways,
                     .fault = ds::Fault::error(503, "UNAVAILABLE")});
  ASSERT_FALSE(run_task(check_chunks(*client_, {hash_of("x")})));
  EXPECT_EQ(client_->api_gate().state().failures, 3u);
  // Still the 3 from the failed upload: failures of the check go to the other gate, and the count
  // outlives the call that caused it.
  EXPECT_EQ(client_->chunk_gate().state().failures, 3u);

  server_.clear_faults();
  ASSERT_TRUE(put("stored now"));
  EXPECT_EQ(client_->chunk_gate().state().failures, 0u) << "a success opens the chunk gate";
  EXPECT_EQ(client_->api_gate().state().failures, 3u) << "and only that one";
}

}  // namespace
}  // namespace zimbrel::core::remote
