/*
 * Checks how an upload decides what to ask about and what to send, with no server involved. Each
 * test lays out a chunk list with file_of; hashes_to_check then picks the hashes to ask about, or
 * plan_chunk_uploads turns the missing ones into sends and byte counts.
 */
#include "engine/uploads/chunk_plan.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zimbrel::core::engine {
namespace {

wire::ContentHash h(std::uint8_t n) {
  wire::ContentHash hash{};
  hash.fill(n);
  return hash;
}

// Chunks of the given hashes and lengths, back to back.
std::vector<common::ChunkRecord> file_of(
    std::vector<std::pair<std::uint8_t, std::uint32_t>> parts) {
  std::vector<common::ChunkRecord> chunks;
  std::uint64_t at = 0;
  for (auto [n, len] : parts) {
    chunks.push_back({.hash = h(n), .offset = at, .len = len});
    at += len;
  }
  return chunks;
}

TEST(ChunkSelection, EachHashOnceInFileOrderSkippingLocalOnesUnlessRechecked) {
  const auto chunks = file_of({{3, 10}, {1, 10}, {3, 10}, {2, 10}, {4, 10}, {1, 10}});
  const std::set<std::uint8_t> local = {2, 4};
  std::vector<wire::ContentHash> asked;
  auto known = [&](const wire::ContentHash& hash) -> Result<bool> {
    asked.push_back(hash);
    return local.contains(hash[0]);
  };
  struct Case {
    const char* name;
    std::vector<wire::ContentHash> recheck;
    std::vector<wire::ContentHash> expected;
  } cases[] = {
      {"first call", {}, {h(3), h(1)}},
      {"rechecked local hash, and one the file lacks", {h(4), h(9)}, {h(3), h(1), h(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Of 3, 1, 3, 2, 4, 1 the local 2 and 4 drop out and the repeats collapse, leaving 3, 1.
    // Rechecking 4 adds it at its place in the file; 9 has none and is dropped.
    auto got = hashes_to_check(chunks, c.recheck, known);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.expected);
  }
  // A failed lookup ends the selection; the hash is not just taken as unknown.
  auto failing = hashes_to_check(chunks, {}, [](const wire::ContentHash&) -> Result<bool> {
    return fail(CoreError::io_errno(EIO));
  });
  EXPECT_FALSE(failing);
}

TEST(ChunkPlan, ARepeatedMissingChunkIsSentOnceAndCoversEveryRepeat) {
  // Hash 1 three times, hash 2 once, hash 3 (not missing) once.
  const auto chunks = file_of({{1, 100}, {2, 50}, {1, 100}, {3, 30}, {1, 100}});
  // The chunks add up to 380. The missing ones cover 300 + 50, so 30 is already accounted for, and
  // 100 + 50 is to be sent. Uploads follow the file, though the missing list names 2 first.
  const auto plan = plan_chunk_uploads(chunks, std::vector{h(2), h(1), h(7)}, 380);
  ASSERT_EQ(plan.uploads.size(), 2u) << "hash 7 is not in the file";
  EXPECT_EQ(plan.uploads[0].first, h(1));
  EXPECT_EQ(plan.uploads[0].second, (PendingChunk{.offset = 0, .len = 100, .covered = 300}));
  EXPECT_EQ(plan.uploads[1].first, h(2));
  EXPECT_EQ(plan.uploads[1].second, (PendingChunk{.offset = 100, .len = 50, .covered = 50}));
  EXPECT_EQ(plan.to_send, 150u);
  EXPECT_EQ(plan.accounted, 30u);
}

TEST(ChunkPlan, AccountedNeverGoesBelowZero) {
  const auto chunks = file_of({{1, 100}});
  // 40 less the 100 covered would be negative, so the count stops at 0.
  EXPECT_EQ(plan_chunk_uploads(chunks, std::vector{h(1)}, 40).accounted, 0u);
  EXPECT_TRUE(plan_chunk_uploads(chunks, {}, 100).uploads.empty());
}

}  // namespace
}  // namespace zimbrel::core::engine
