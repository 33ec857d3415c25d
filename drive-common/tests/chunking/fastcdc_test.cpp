/*
 * Pins the gear table and the cut masks to fixed values, then tests find_cut_point on top of them.
 * Most cut tests go through chunk_in_memory, which calls find_cut_point from each cut to the end
 * of the data; those that need an empty input or a bounded window call it directly. If the table
 * or mask tests fail, expect the cut tests to fail as a consequence, so look at the former first.
 */
#include "chunking/fastcdc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <string>
#include <vector>

#include "chunk_test_support.hpp"
#include "chunking/gear_table.hpp"

namespace zimbrel::common {
namespace {

using test::chunk_in_memory;
using test::random_bytes;
using test::read_all;
using test::test_data;

std::vector<std::uint32_t> lengths_of(const std::vector<ChunkRecord>& chunks) {
  std::vector<std::uint32_t> out;
  for (const auto& c : chunks) out.push_back(c.len);
  return out;
}

TEST(GearTable, MatchesThePublishedTable) {
  EXPECT_EQ(kGear[0], 0x3b5d3c7d207e37dcu);
  EXPECT_EQ(kGear[1], 0x784d68ba91123086u);
  EXPECT_EQ(kGear[255], 0xaabd2b2a451504e1u);
  std::ifstream in(test_data("fastcdc-2020-gear.txt"));
  ASSERT_TRUE(in);
  std::vector<std::uint64_t> published;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    published.push_back(std::stoull(line, nullptr, 16));
  }
  // The sizes must agree before the loop, which indexes both tables with the same i.
  ASSERT_EQ(published.size(), kGear.size());
  for (std::size_t i = 0; i < kGear.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kGear[i], published[i]);
    // Shifting left by one drops the top bit, so this is the doubled value modulo 2^64.
    EXPECT_EQ(kGearShifted[i], published[i] << 1);
  }
}

TEST(CdcMasks, EntryKHasKBitsAndTheListedValues) {
  for (std::size_t k = 0; k < kCdcMasks.size(); ++k) {
    SCOPED_TRACE(k);
    // Entries 0 to 4 are zero; from 5 on, the index is the number of set bits.
    EXPECT_EQ(std::popcount(kCdcMasks[k]), k >= 5 ? static_cast<int>(k) : 0);
  }
  EXPECT_EQ(kCdcMasks[7], 0x0000000018035100u);
  EXPECT_EQ(kCdcMasks[16], 0x0000d90303537000u);
  EXPECT_EQ(kCdcMasks[23], 0x0000d93777537000u);
  EXPECT_EQ(kCdcMasks[25], 0x0000db3777577000u);
}

TEST(CdcMasks, OneBitMoreBeforeTheAverageAndOneFewerAfter) {
  for (std::uint32_t avg = 256; avg <= 4194304; avg *= 2) {
    SCOPED_TRACE(avg);
    // For an average of 16384 bits is 14, so mask_s is entry 15 and mask_l entry 13. More bits
    // make a match rarer, which holds back cuts before the average and favours them after it. Over
    // the allowed averages the entries used run from 7 to 23.
    const int bits = std::countr_zero(avg);
    const CdcMasks m = fastcdc_masks(avg);
    EXPECT_EQ(m.mask_s, kCdcMasks[bits + 1]);
    EXPECT_EQ(m.mask_l, kCdcMasks[bits - 1]);
  }
}

// Published results of FastCDC (2020, normalisation level 1) on the picture.
TEST(FindCutPoint, PictureGivesThePublishedChunks) {
  const std::vector<std::uint8_t> picture = read_all(test_data("SekienAkashita.jpg"));
  // The lengths below hold for this exact picture, and each row adds up to its 109466 bytes. In
  // the last row the picture is shorter than chunk_max and has no cut, so it stays whole.
  ASSERT_EQ(picture.size(), 109466u);
  struct Case {
    ChunkParams params;
    std::vector<std::uint32_t> lengths;
  } cases[] = {
      {{4096, 16384, 65535}, {21325, 17140, 28084, 18217, 24700}},
      {{8192, 32768, 131072}, {66549, 42917}},
      {{16384, 65536, 262144}, {109466}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.chunk_avg);
    EXPECT_EQ(lengths_of(chunk_in_memory(picture, c.params)), c.lengths);
  }
}

TEST(FindCutPoint, ZerosNeverMatchAMaskAndCutAtTheMaximum) {
  const std::vector<std::uint8_t> zeros(10240, 0);
  const auto chunks = chunk_in_memory(zeros, {64, 256, 1024});
  // 10240 is ten times chunk_max, so there is no shorter last chunk.
  EXPECT_EQ(lengths_of(chunks), std::vector<std::uint32_t>(10, 1024));
}

TEST(FindCutPoint, ShortInputsAreOneChunk) {
  const std::vector<std::uint8_t> data = random_bytes(5000, 7);
  const ChunkParams p{1000, 2048, 8192};
  const CdcMasks m = fastcdc_masks(p.chunk_avg);
  // Up to and including chunk_min the input comes back whole. The empty input gives 0, which
  // chunk_in_memory treats as an error, hence the direct call.
  for (std::size_t n : {0u, 1u, 999u, 1000u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(find_cut_point(std::span(data).first(n), p.chunk_min, p.chunk_avg, p.chunk_max,
                             m.mask_s, m.mask_l),
              n);
  }
}

// Chunk lengths obey the limits, and a cut never depends on bytes beyond chunk_max.
TEST(FindCutPoint, RespectsLimitsAndLooksNoFurtherThanTheMaximum) {
  struct Case {
    ChunkParams params;
    std::size_t size;
  } cases[] = {
      {{64, 256, 1024}, 200'000},
      {{65, 256, 1024}, 200'000},  // odd minimum: cuts may come one byte early
      {{4096, 16384, 65536}, 2'000'000},
      {{1000, 8192, 9000}, 1'000'000},  // maximum just above the average
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.chunk_min);
    const auto data = random_bytes(c.size, c.params.chunk_min);
    const auto chunks = chunk_in_memory(data, c.params);
    // The count at the end of the loop stops at end() - 1, which needs at least one chunk.
    ASSERT_FALSE(chunks.empty());
    const CdcMasks m = fastcdc_masks(c.params.chunk_avg);
    std::uint64_t expected_offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(chunks[i].offset, expected_offset);
      EXPECT_LE(chunks[i].len, c.params.chunk_max);
      if (i + 1 < chunks.size()) {
        // The scan moves in steps of two bytes from chunk_min / 2, so a minimum of 65 allows a cut
        // at 64. The last chunk is exempt, as it takes whatever is left.
        EXPECT_GE(chunks[i].len, c.params.chunk_min / 2 * 2);
      }
      // Exactly chunk_max bytes (or the rest) give the same cut as the whole rest.
      const auto window = std::span(data).subspan(
          chunks[i].offset, std::min<std::size_t>(c.params.chunk_max, c.size - chunks[i].offset));
      EXPECT_EQ(find_cut_point(window, c.params.chunk_min, c.params.chunk_avg, c.params.chunk_max,
                               m.mask_s, m.mask_l),
                chunks[i].len);
      expected_offset += chunks[i].len;
    }
    // With the offset check above, this shows that the chunks cover the input without gaps or
    // overlaps.
    EXPECT_EQ(expected_offset, c.size);
    // Random data is cut by content, not only at the maximum.
    EXPECT_GT(std::count_if(chunks.begin(), chunks.end() - 1,
                            [&](const ChunkRecord& r) { return r.len < c.params.chunk_max; }),
              0);
  }
}

// An insertion moves only the chunks around it: the point of content-defined chunking.
TEST(FindCutPoint, AnInsertionLeavesLaterChunksAlone) {
  const ChunkParams p{1024, 4096, 16384};
  const auto data = random_bytes(400'000, 99);
  std::vector<std::uint8_t> edited(data);
  const std::vector<std::uint8_t> inserted(37, 0xab);
  edited.insert(edited.begin() + 100'000, inserted.begin(), inserted.end());
  const auto before = chunk_in_memory(data, p);
  const auto after = chunk_in_memory(edited, p);
  // Counted from the end and by hash alone, because the offsets after the insertion are all
  // shifted by 37.
  std::size_t shared_tail = 0;
  while (shared_tail < before.size() && shared_tail < after.size() &&
         before[before.size() - 1 - shared_tail].hash ==
             after[after.size() - 1 - shared_tail].hash) {
    ++shared_tail;
  }
  // The insertion is a quarter of the way in, so about three quarters of the chunks lie after it;
  // two thirds leaves room for the few that are cut differently before the cuts meet again.
  EXPECT_GT(shared_tail, before.size() * 2 / 3);
}

}  // namespace
}  // namespace zimbrel::common
