// Many clients at once: the server serves connections on several threads, and whatever the
// interleaving the model ends whole, every change is pushed once and in order.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "server_fixture.hpp"
#include "ws_test_client.hpp"

namespace zimbrel::testing::drive_server {
namespace {

constexpr int kClients = 8;
constexpr int kVersions = 4;  // a create and three commits per client
constexpr int kChunks = 50;   // per version
constexpr std::size_t kChunkSize = 16;

// Version `v` of client `c`'s file: kChunks chunks of kChunkSize bytes, none shared with another.
Content version_of(int c, int v) {
  std::string bytes;
  for (int i = 0; i < kChunks; ++i) bytes += fmt::format("c{}v{}i{:03}{:->{}}", c, v, i, "|", 8);
  return content_of(bytes, kChunkSize);
}

class ConcurrencyTest : public ServerTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  ConcurrencyTest() : ServerTest(Options{.threads = GetParam()}) {}

  // One client's run: its file created and committed kVersions - 1 times, each version's chunks
  // put first, and one chunk that every client puts. Returns the last version's node id.
  std::string run_client(int c, const std::string& shared, std::atomic<int>& shared_created) {
    std::string node_id;
    std::optional<std::string> base;
    for (int v = 0; v < kVersions; ++v) {
      const Content content = version_of(c, v);
      EXPECT_EQ(content.chunks.size(), static_cast<std::size_t>(kChunks));
      for (const auto& chunk : content.chunks) {
        EXPECT_EQ(ann.client.put_chunk(chunk).status, 201);
      }
      const Reply put = ann.client.put_chunk(shared);
      EXPECT_TRUE(put.status == 200 || put.status == 201) << put.body;
      if (put.status == 201) ++shared_created;
      Reply r = v == 0 ? ann.client.post("/nodes",
                                         file_body(ann.personal.id, ann.personal.root_node_id,
                                                   fmt::format("f{}", c), content),
                                         key(new_key()))
                       : ann.client.post("/nodes/" + node_id + "/commit",
                                         commit_body(content, base), key(new_key()));
      EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
      const auto answer = r.json();
      if (!answer.contains("node")) return node_id;
      node_id = answer["node"]["id"].get<std::string>();
      base = answer["node"]["current_version_id"].get<std::string>();
    }
    return node_id;
  }
};

TEST_P(ConcurrencyTest, ClientsAtOnceLeaveAWholeModelAndOrderedPushes) {
  WsTestClient ws(server.port());
  ASSERT_TRUE(ws.connect_and_auth(ann.device.token));
  ASSERT_EQ(ann.client.get("/spaces").status, 200);
  const Traffic before = server.traffic();
  const std::string shared = "the chunk every client puts";
  std::atomic<int> shared_created = 0;
  std::vector<std::string> node_ids(kClients);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] { node_ids[c] = run_client(c, shared, shared_created); });
    }
  }

  EXPECT_EQ(shared_created.load(), 1) << "one put of the shared chunk creates it";
  constexpr int kChunkPuts = kClients * kVersions * (kChunks + 1);
  constexpr int kChanges = kClients * kVersions;
  EXPECT_EQ(server.chunk_count(), static_cast<std::size_t>(kClients * kVersions * kChunks + 1));
  EXPECT_EQ(server.chunk(hash_of(shared)), shared);
  const Traffic after = server.traffic();
  EXPECT_EQ(after.requests - before.requests, static_cast<std::uint64_t>(kChunkPuts + kChanges));
  EXPECT_EQ(after.chunk_puts - before.chunk_puts, static_cast<std::uint64_t>(kChunkPuts));
  EXPECT_EQ(server.requests("PUT", "/chunks/*").size(), static_cast<std::size_t>(kChunkPuts));

  EXPECT_EQ(server.children(ann.personal.root_node_id).size(), static_cast<std::size_t>(kClients));
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    const Content last = version_of(c, kVersions - 1);
    EXPECT_EQ(server.content(node_ids[c]), last.bytes);
    EXPECT_EQ(server.versions(node_ids[c]).size(), static_cast<std::size_t>(kVersions));
    for (int v = 0; v < kVersions; ++v) {
      for (const auto& chunk : version_of(c, v).chunks) {
        EXPECT_EQ(server.chunk(hash_of(chunk)), chunk);
      }
    }
  }
  const auto changes = server.changes(ann.personal.id);
  ASSERT_EQ(changes.size(), static_cast<std::size_t>(kChanges));
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].seq, i + 1);

  // Pushes leave under the model's lock, so the websocket sees every change once, in order.
  for (int seq = 1; seq <= kChanges; ++seq) {
    const auto text = ws.read_text();
    ASSERT_TRUE(text) << "push " << seq;
    const auto message = nlohmann::json::parse(*text);
    EXPECT_EQ(message["type"], "space_changed");
    EXPECT_EQ(message["seq"], seq);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrencyTest, ::testing::Values(1, 8),
                         [](const auto& info) { return fmt::format("t{}", info.param); });

}  // namespace
}  // namespace zimbrel::testing::drive_server
