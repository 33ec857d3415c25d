#include "chunking/gear_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_test_support.hpp"
#include "chunking/chunk_stream.hpp"
#include "chunking/content_hash.hpp"
#include "chunking/gear_table.hpp"

namespace zimbrel::common {
namespace {

using test::random_bytes;

// FastCDC (2020) as published, two bytes per step, the hash restarted for every chunk: the plain
// form that the rolling scan must agree with on every input.
std::size_t reference_cut(std::span<const std::uint8_t> data, const ChunkParams& p) {
  const CdcMasks m = fastcdc_masks(p.chunk_avg);
  const std::size_t n = data.size();
  if (n <= p.chunk_min) return n;
  const std::size_t remaining = std::min<std::size_t>(n, p.chunk_max);
  const std::size_t center = n > p.chunk_max ? p.chunk_avg : std::min<std::size_t>(n, p.chunk_avg);
  std::size_t i = p.chunk_min / 2;
  std::uint64_t h = 0;
  for (; i < center / 2; ++i) {
    const std::size_t a = 2 * i;
    h = (h << 2) + (kGear[data[a]] << 1);
    if ((h & (m.mask_s << 1)) == 0) return a;
    h += kGear[data[a + 1]];
    if ((h & m.mask_s) == 0) return a + 1;
  }
  for (; i < remaining / 2; ++i) {
    const std::size_t a = 2 * i;
    h = (h << 2) + (kGear[data[a]] << 1);
    if ((h & (m.mask_l << 1)) == 0) return a;
    h += kGear[data[a + 1]];
    if ((h & m.mask_l) == 0) return a + 1;
  }
  return remaining;
}

std::vector<ChunkRecord> reference_chunks(std::span<const std::uint8_t> data,
                                          const ChunkParams& p) {
  std::vector<ChunkRecord> out;
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t n = reference_cut(data.subspan(pos), p);
    out.push_back({blake3_of(data.subspan(pos, n)), pos, static_cast<std::uint32_t>(n)});
    pos += n;
  }
  return out;
}

// Serves `data` in reads of `piece` bytes at most.
ReadSome reader_of(std::span<const std::uint8_t> data, std::size_t piece) {
  return test::PieceReader{.data = data, .sizes = {piece}};
}

// chunk_stream's chunks and whole hash must equal the plain algorithm's, whatever the reads.
void expect_like_reference(std::span<const std::uint8_t> data, const ChunkParams& p) {
  const auto expected = reference_chunks(data, p);
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{65537}, SIZE_MAX}) {
    SCOPED_TRACE("reads of " + std::to_string(piece));
    std::vector<ChunkRecord> chunks;
    const auto streamed = chunk_stream(reader_of(data, piece), p, chunks);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(streamed->bytes, data.size());
    EXPECT_EQ(streamed->hash, blake3_of(data));
    ASSERT_EQ(chunks.size(), expected.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (chunks[i] == expected[i]) continue;
      ADD_FAILURE() << "chunk " << i << " at " << expected[i].offset << ": length " << chunks[i].len
                    << ", expected " << expected[i].len;
      break;
    }
  }
}

const ChunkParams kParamSets[] = {
    {64, 256, 1024},           // the smallest masks: cuts often fall right after chunk_min
    {65, 256, 1024},           // odd minimum
    {1000, 8192, 9000},        // maximum just above the average
    {4096, 16384, 65536},      //
    {65536, 262144, 1048576},  //
};

TEST(GearScan, RandomDataCutsLikeThePlainAlgorithm) {
  for (const ChunkParams& p : kParamSets) {
    SCOPED_TRACE(p.chunk_avg);
    // Long enough for many chunks and for the four-lane scan of each read.
    expect_like_reference(
        random_bytes(std::max<std::size_t>(40 * p.chunk_max, 1 << 20), p.chunk_min), p);
  }
}

TEST(GearScan, SizesAroundTheLimitsCutLikeThePlainAlgorithm) {
  for (const ChunkParams& p : kParamSets) {
    const auto data = random_bytes(2 * std::size_t{p.chunk_max} + 2, p.chunk_max);
    const std::size_t limits[] = {p.chunk_min, p.chunk_min / 2 * 2 + 64, p.chunk_avg, p.chunk_max,
                                  2 * std::size_t{p.chunk_max}};
    for (const std::size_t limit : limits) {
      for (const std::size_t size : {limit - 1, limit, limit + 1}) {
        SCOPED_TRACE(std::to_string(p.chunk_avg) + ": " + std::to_string(size) + " bytes");
        expect_like_reference(std::span(data).first(size), p);
      }
    }
    SCOPED_TRACE("empty");
    expect_like_reference({}, p);
  }
}

// A run of one byte value gives one hash value after 64 bytes: every position passes a mask, or
// none does. Every value is tried, alone and after random bytes.
TEST(GearScan, RunsOfOneByteValueCutLikeThePlainAlgorithm) {
  const ChunkParams p{64, 256, 1024};
  const auto noise = random_bytes(700, 1);
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    std::vector<std::uint8_t> data(5000, static_cast<std::uint8_t>(value));
    expect_like_reference(data, p);
    std::copy(noise.begin(), noise.end(), data.begin() + 1500);
    expect_like_reference(data, p);
  }
  const ChunkParams large{65536, 262144, 1048576};
  for (const std::uint8_t value : {0x00, 0x5a, 0xff}) {
    SCOPED_TRACE(int{value});
    expect_like_reference(std::vector<std::uint8_t>(3'000'000, value), large);
  }
}

// The lanes of one scan, its halves on two threads and the pieces of many give the hits of one
// rolling hash.
TEST(GearScan, HitsDoNotDependOnHowTheInputIsFed) {
  const ChunkParams p{64, 256, 1024};
  const CdcMasks m = fastcdc_masks(p.chunk_avg);
  const auto data = random_bytes(1'000'003, 11);
  std::vector<GearHit> expected;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & m.mask_s) == 0 || (h & m.mask_l) == 0) expected.push_back({i, h});
  }
  ASSERT_GT(expected.size(), 1000u);
  SideThread side;
  struct Case {
    std::size_t piece;
    SideThread* side;
  } cases[] = {{1, nullptr},           {777, nullptr},   {70'001, nullptr},   {300'000, nullptr},
               {data.size(), nullptr}, {300'000, &side}, {data.size(), &side}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.piece) + (c.side != nullptr ? " on two threads" : ""));
    GearScanner scanner(m);
    std::vector<GearHit> hits;
    for (std::size_t pos = 0; pos < data.size(); pos += c.piece) {
      scanner.scan(std::span(data).subspan(pos, std::min(c.piece, data.size() - pos)), hits,
                   c.side);
    }
    ASSERT_EQ(hits.size(), expected.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].pos, expected[i].pos) << i;
      ASSERT_EQ(hits[i].hash, expected[i].hash) << i;
    }
  }
}

// Past chunk_limit the chunks stop, but the whole-input hash and length still cover everything.
TEST(GearScan, ChunkingStopsPastTheLimitAndTheHashGoesOn) {
  const ChunkParams p{64, 256, 1024};
  const auto data = random_bytes(9'000'000, 12);
  std::vector<ChunkRecord> chunks;
  const auto streamed =
      chunk_stream(reader_of(data, SIZE_MAX), p, chunks, {.chunk_limit = 5'000'000});
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->bytes, data.size());
  EXPECT_EQ(streamed->hash, blake3_of(data));
  std::uint64_t chunked = 0;
  for (const ChunkRecord& c : chunks) chunked += c.len;
  EXPECT_LT(chunked, data.size());
}

// A wrong size hint changes nothing but the buffer.
TEST(GearScan, TheSizeHintNeverChangesTheResult) {
  const ChunkParams p{1000, 8192, 9000};
  const auto data = random_bytes(300'000, 13);
  const auto expected = reference_chunks(data, p);
  for (const std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{10}, std::uint64_t{299'999},
                                   std::uint64_t{300'000}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(hint);
    std::vector<ChunkRecord> chunks;
    const auto streamed = chunk_stream(reader_of(data, 5000), p, chunks, {.size_hint = hint});
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(streamed->hash, blake3_of(data));
    EXPECT_EQ(chunks, expected);
  }
}

}  // namespace
}  // namespace zimbrel::common
