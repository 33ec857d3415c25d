/*
 * Checks two calculations about a download's chunks without a server or a database: whether a
 * manifest covers its file exactly, and how many budget permits a chunk of a given size takes.
 */
#include "engine/downloads/download_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zimbrel::core::engine {
namespace {

// The hash can stay empty, since the cases here differ in offsets and sizes alone.
wire::ChunkManifestEntry entry(std::uint64_t offset, std::uint32_t size) {
  return {.hash = {}, .size = size, .offset = offset};
}

// An entry has to start where the one before it ended: after (0, 10) the next offset is 10, so 11
// is a gap and 9 an overlap. Entries of 0 bytes or above kMaxManifestChunk get the same error; a
// wrong total has its own.
TEST(ValidateManifest, EntriesMustFollowEachOtherAndAddUpToTheSize) {
  const std::string kGap = "protocol: manifest is not contiguous";
  const std::string kSum = "protocol: manifest does not add up to the file size";
  struct Case {
    const char* what;
    std::vector<wire::ChunkManifestEntry> entries;
    std::uint64_t size;
    std::string error;  // "" when valid
  } cases[] = {
      {"empty file", {}, 0, ""},
      {"empty manifest of a non-empty file", {}, 1, kSum},
      {"back to back", {entry(0, 10), entry(10, 5)}, 15, ""},
      {"one entry of the largest size", {entry(0, kMaxManifestChunk)}, kMaxManifestChunk, ""},
      {"first entry at 1", {entry(1, 10)}, 11, kGap},
      {"a gap", {entry(0, 10), entry(11, 5)}, 16, kGap},
      {"an overlap", {entry(0, 10), entry(9, 5)}, 14, kGap},
      {"an entry of 0 bytes", {entry(0, 10), entry(10, 0)}, 10, kGap},
      {"an entry one byte too large",
       {entry(0, kMaxManifestChunk + 1)},
       kMaxManifestChunk + 1,
       kGap},
      {"short of the size", {entry(0, 10)}, 11, kSum},
      {"beyond the size", {entry(0, 10), entry(10, 10)}, 15, kSum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto valid = validate_manifest(c.entries, c.size);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().text();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().text(), c.error);
    }
  }
}

// Sizes are rounded up: 65536 bytes take 1 permit, 65537 take 2, and 16777216 / 65536 gives 256.
TEST(BudgetPermits, OnePerStartedSixtyFourKibibytesUpToTheWholeBudget) {
  const std::pair<std::uint32_t, std::size_t> cases[] = {
      {1, 1}, {65536, 1}, {65537, 2}, {8388608, 128}, {16777216, 256},
  };
  for (const auto& [size, permits] : cases) {
    SCOPED_TRACE(size);
    EXPECT_EQ(budget_permits_for(size), permits);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
