// Chunk uploads, checks and downloads with grants and ranges.
#include <fmt/format.h>

#include <utility>

#include "raw_connection.hpp"
#include "server_fixture.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Puts chunks on a running test server, asks which ones are missing and reads them back, judging
// each step by status, error code and the bytes the server object holds. Downloads start from a
// stored file, whose node detail carries both the manifest with the chunk hashes and the grant
// that must accompany a download. The last two tests write HTTP by hand on a raw connection,
// because there the moment at which each piece is sent matters.
constexpr std::size_t kMaxChunk = 8 * 1024 * 1024;

class ChunksTest : public ServerTest {
 protected:
  // A file of two chunks "0123456789" + "abcdefghij" and its node detail.
  nlohmann::json stored_file() {
    // The 20 bytes are cut at 10, so manifest entry 0 is the digits and entry 1 the letters. The
    // upload's answer gives only the node id; the manifest and the grant come from the detail
    // fetched after it.
    const auto created =
        upload_file(ann, ann.personal.root_node_id, "f", content_of("0123456789abcdefghij", 10))
            .json();
    return ann.client.get("/nodes/" + created["node"]["id"].get<std::string>()).json();
  }
  Reply fetch(const std::string& hash, const std::string& grant, const Headers& extra = {}) {
    Headers h{{"x-chunk-grant", grant}};
    h.insert(h.end(), extra.begin(), extra.end());
    return ann.client.get("/chunks/" + hash, h);
  }
};

TEST_F(ChunksTest, UploadChecksHashSizeAndType) {
  const std::string big(kMaxChunk, 'z');
  // The order counts: "fresh" stores the bytes, so "again" must answer 200 instead of 201. The
  // body one byte too large goes to its own correct hash, which leaves its size as the only reason
  // to refuse it. The upper-case hash does not match its bytes either, yet must be reported as
  // malformed and not as a mismatch.
  struct Case {
    const char* what;
    std::string path_hash;
    std::string bytes;
    std::string type;
    long status;
    const char* code;
  } cases[] = {
      {"fresh", hash_of("abc"), "abc", "application/octet-stream", 201, ""},
      {"again", hash_of("abc"), "abc", "application/octet-stream", 200, ""},
      {"largest", hash_of(big), big, "application/octet-stream", 201, ""},
      {"one byte too large", hash_of(big + "z"), big + "z", "application/octet-stream", 413,
       "VALIDATION_ERROR"},
      {"other bytes", hash_of("abc"), "abd", "application/octet-stream", 400,
       "CHUNK_HASH_MISMATCH"},
      {"JSON type", hash_of("xyz"), "xyz", "application/json", 415, "VALIDATION_ERROR"},
      {"upper-case hash", "A" + hash_of("q").substr(1), "q", "application/octet-stream", 400,
       "VALIDATION_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r =
        ann.client.request("PUT", "/chunks/" + c.path_hash, c.bytes, {{"Content-Type", c.type}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error_code(), c.code);
  }
  // "abd" was sent to this hash after "abc" was stored there, so the refusal must leave the stored
  // bytes alone. The count of two is "abc" and the largest chunk: the repeat and the refused
  // bodies add nothing.
  EXPECT_EQ(server.chunk(hash_of("abc")), "abc");
  EXPECT_EQ(server.chunk_count(), 2u);
}

TEST_F(ChunksTest, CheckNamesMissingHashesInRequestOrder) {
  ann.client.put_chunk("have");
  const std::string a = hash_of("a"), b = hash_of("b");
  // The request names b, "have", a. Dropping the stored one must leave b before a, so an answer
  // sorted in another way fails.
  const Reply r = ann.client.post(
      "/chunks/check", fmt::format(R"({{"hashes":["{}","{}","{}"]}})", b, hash_of("have"), a));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["missing"], nlohmann::json::array({b, a}));

  // The 1001 entries are one well-formed hash repeated, so the refusal cannot come from the form
  // of an entry.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 1001; ++i) many.push_back(a);
  for (const std::string& body :
       {std::string(R"({"hashes":[]})"), nlohmann::json{{"hashes", many}}.dump(),
        std::string(R"({"hashes":["abc"]})"), std::string(R"({"hash":[]})")}) {
    EXPECT_EQ(ann.client.post("/chunks/check", body).status, 400) << body.substr(0, 40);
  }
}

TEST_F(ChunksTest, DownloadNeedsAValidGrantForAChunkOfTheVersion) {
  const auto detail = stored_file();
  const std::string grant = detail["chunk_grant"];
  const std::string first = detail["version"]["manifest"][0]["hash"];
  // Stored on purpose: when its download is refused below, the reason must be that the grant does
  // not cover it, not that the chunk is absent.
  ann.client.put_chunk("unrelated");

  const Reply ok = fetch(first, grant);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "0123456789");
  EXPECT_EQ(ok.header("Content-Type"), "application/octet-stream");

  const Account bob = make_account("bob@example.com");
  const Reply stranger = bob.client.get("/chunks/" + first, {{"x-chunk-grant", grant}});
  EXPECT_EQ(stranger.error_code(), "CHUNK_GRANT_INVALID") << "a grant is its user's";
  EXPECT_EQ(fetch(first, "g0000").error_code(), "CHUNK_GRANT_INVALID");
  EXPECT_EQ(fetch(hash_of("unrelated"), grant).error_code(), "CHUNK_GRANT_INVALID");
  EXPECT_EQ(ann.client.get("/chunks/" + first).status, 400) << "the grant header is required";

  // Only the clock moves, not the grant. Once the clock is set back the same grant works again, so
  // expiry is judged at each request and an expired use does not spend the grant.
  server.set_now(server.now() + 3601'000'000);
  EXPECT_EQ(fetch(first, grant).error_code(), "CHUNK_GRANT_INVALID") << "expired";
  server.set_now(std::nullopt);
  EXPECT_EQ(fetch(first, grant).status, 200);
  // The clock is already back, so the 403 can only come from the invalidation and not from expiry.
  server.invalidate_chunk_grants();
  EXPECT_EQ(fetch(first, grant).status, 403);

  // The old grant is dead by now. A new one is needed so that the missing chunk, and not the
  // grant, decides the next answer.
  const std::string fresh =
      ann.client.get("/nodes/" + detail["node"]["id"].get<std::string>()).json()["chunk_grant"];
  server.drop_chunk(first);
  const Reply gone = fetch(first, fresh);
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.error_code(), "CHUNK_UNAVAILABLE");
}

TEST_F(ChunksTest, RangesAnswer206WithTheRest) {
  const auto detail = stored_file();
  const std::string grant = detail["chunk_grant"];
  const std::string hash = detail["version"]["manifest"][1]["hash"];
  // Offsets count within the second chunk, "abcdefghij", not within the file. "bytes=4-" starts at
  // 'e' and ends at offset 9, hence "bytes 4-9/10"; offset 10 is one past the end and gives 416
  // with the size alone. The suffix form "bytes=-3" is expected to get the same 416.
  struct Case {
    const char* range;
    long status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=4-", 206, "efghij", "bytes 4-9/10"}, {"bytes=9-", 206, "j", "bytes 9-9/10"},
      {"bytes=2-3", 206, "cd", "bytes 2-3/10"},    {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-3", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = fetch(hash, grant, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
  }
}

TEST_F(ChunksTest, NodeDetailOfAFolderHasNoVersionOrGrant) {
  const auto folder = make_folder(ann, ann.personal.root_node_id, "d").json();
  const auto detail = ann.client.get("/nodes/" + folder["node"]["id"].get<std::string>()).json();
  EXPECT_TRUE(detail["version"].is_null());
  EXPECT_TRUE(detail["chunk_grant"].is_null());
  // A new key serves here as an id that no node has.
  EXPECT_EQ(ann.client.get("/nodes/" + new_key()).error_code(), "NOT_FOUND");
}

TEST_F(ChunksTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  const std::string bytes = "chunk bytes";
  c.send(fmt::format(
      "PUT /api/v1/chunks/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "Expect: 100-continue\r\n\r\n",
      hash_of(bytes), ann.device.token, bytes.size()));
  // The body is held back until this answer is read, so a server that waited for the body first
  // would never get to it. The exact comparison also rules out further headers in the interim
  // answer.
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(bytes);
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 201 "));
  EXPECT_EQ(server.chunk(hash_of(bytes)), bytes);
}

TEST_F(ChunksTest, BodiesArriveWholeOnAKeptConnectionWhateverTheirPieces) {
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  const std::string small = "small chunk";
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // 131 and 251 have no common factor, so every 251 bytes run through all values 0 to 250, among
  // them NUL, CR and LF. Body bytes that look like line ends must not upset the reading, and a
  // lost or shifted piece shows in the final comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const auto put_head = [&](const std::string& bytes) {
    return fmt::format(
        "PUT /api/v1/chunks/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
        hash_of(bytes), ann.device.token, bytes.size());
  };
  // Names both chunks although only the small one is complete when the check is handled, so the
  // answer must list the large one alone.
  const std::string check =
      fmt::format(R"({{"hashes":["{}","{}"]}})", hash_of(small), hash_of(large));
  // Three requests in one write: a whole body, a body in chunked coding, and the head of a large
  // body with its first bytes; the rest of that body comes after the first two answers.
  c.send(put_head(small) + small +
         fmt::format("POST /api/v1/chunks/check HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                     ann.device.token, check.size(), check) +
         put_head(large) + large.substr(0, 1000));
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 201 "));
  // This head must follow directly on the first one, so the 201 before it has to come without a
  // body.
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(c.read_until("]}"), fmt::format(R"({{"missing":["{}"]}})", hash_of(large)));
  // Sent only after two answers were read: the server must not hold them back until the unfinished
  // third request is whole.
  c.send(large.substr(1000));
  EXPECT_TRUE(c.read_until("\r\n\r\n").starts_with("HTTP/1.1 201 "));
  EXPECT_EQ(server.chunk(hash_of(small)), small);
  EXPECT_EQ(server.chunk(hash_of(large)), large);
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
