#include "chunking/chunk_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "chunking/fastcdc.hpp"
#include "chunking/gear_scan.hpp"
#include "chunking/side_thread.hpp"

namespace zimbrel::common {
namespace {

// Reads of at least this much once the buffer is refilled (when chunk_max is smaller): one read
// call and one hash update per refill keep the per-call costs small.
constexpr std::size_t kMinRefillBytes = std::size_t{4} << 20;

// An input longer than this gets a second thread for hashing; a shorter one is done before a
// thread would have started.
constexpr std::uint64_t kSideThreadBytes = std::uint64_t{1} << 20;

// Gear hits before the current chunk are dropped once this many have piled up.
constexpr std::size_t kHitsKeptBehind = 4096;

// A chunk cut but not hashed yet; its bytes stay in the buffer until the next refill.
struct PendingChunk {
  const std::uint8_t* bytes;
  std::size_t len;
  std::size_t index;  // in the caller's chunk list
};

// Hashes the bytes just read into `whole` and every pending chunk on its own. With a side
// thread, that one hashes the bytes read while this one starts on the chunks; then both take
// the next unhashed chunk until none is left.
void hash_step(Blake3Hasher& whole, std::span<const std::uint8_t> read_now,
               std::span<const PendingChunk> pending, std::vector<ChunkRecord>& chunks,
               std::optional<SideThread>& side) {
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i = next++; i < pending.size(); i = next++) {
      chunks[pending[i].index].hash = blake3_of({pending[i].bytes, pending[i].len});
    }
  };
  if (side) {
    side->run([&] {
      whole.update(read_now);
      take();
    });
    take();
    side->wait();
  } else {
    whole.update(read_now);
    take();
  }
}

}  // namespace

std::expected<StreamedInput, IoError> chunk_stream(const ReadSome& read, const ChunkParams& params,
                                                   std::vector<ChunkRecord>& chunks,
                                                   const ChunkStreamOptions& options) {
  const CdcMasks masks = fastcdc_masks(params.chunk_avg);
  const std::size_t chunk_max = params.chunk_max;
  const std::size_t full = std::max(2 * chunk_max, chunk_max + kMinRefillBytes);
  // One byte more than the hint, so that a read of 0 ends a file of the expected size.
  std::size_t capacity =
      options.size_hint < full ? static_cast<std::size_t>(options.size_hint) + 1 : full;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::size_t start = 0;  // unconsumed bytes are buffer[start, end)
  std::size_t end = 0;
  std::uint64_t offset = 0;  // input position of buffer[start]
  bool eof = false;
  Blake3Hasher whole;
  std::uint64_t total = 0;
  bool chunking = true;
  GearScanner scanner(masks);
  std::vector<GearHit> hits;
  std::size_t next_hit = 0;  // the first hit at or after `offset`
  std::vector<PendingChunk> pending;
  bool whole_chunk = false;  // the one chunk is the whole input: its hash is the whole hash
  // The side thread only ever reads the buffer, and is idle whenever the buffer is written.
  std::optional<SideThread> side;
  for (;;) {
    std::span<const std::uint8_t> read_now;
    if (!eof && end - start < chunk_max) {
      std::memmove(buffer.get(), buffer.get() + start, end - start);
      end -= start;
      start = 0;
      const std::size_t fresh = end;
      for (;;) {
        if (end == capacity) {
          if (capacity == full) break;
          // Longer than the hint said: the input grew, chunk it as any other.
          auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(full);
          std::memcpy(bigger.get(), buffer.get(), end);
          buffer = std::move(bigger);
          capacity = full;
        }
        const auto got = read(std::span(buffer.get() + end, capacity - end));
        if (!got) {
          if (got.error() == EINTR) continue;
          return std::unexpected(IoError::from_errno(got.error()));
        }
        if (*got == 0) {
          eof = true;
          break;
        }
        end += std::min(*got, capacity - end);
      }
      read_now = std::span<const std::uint8_t>(buffer.get() + fresh, end - fresh);
      total += read_now.size();
      if (!side && total > kSideThreadBytes) side.emplace();
      if (total > options.chunk_limit) chunking = false;
      // A rest of chunk_min bytes or fewer is one chunk: no cut to look for.
      const bool one_chunk_left = eof && end - start <= params.chunk_min;
      if (chunking && !one_chunk_left) scanner.scan(read_now, hits, side ? &*side : nullptr);
    }
    // Every chunk whose cut the buffer can tell now: all but fewer than chunk_max bytes, or all.
    pending.clear();
    while (chunking && end > start && (eof || end - start >= chunk_max)) {
      const std::span<const std::uint8_t> rest(buffer.get() + start, end - start);
      const std::size_t n =
          cut_from_hits(rest, offset, std::span(hits).subspan(next_hit), params, masks);
      if (offset == 0 && eof && n == rest.size()) {
        whole_chunk = true;
      } else {
        pending.push_back({rest.data(), n, chunks.size()});
      }
      chunks.push_back({{}, offset, static_cast<std::uint32_t>(n)});
      start += n;
      offset += n;
      while (next_hit < hits.size() && hits[next_hit].pos < offset) ++next_hit;
    }
    if (!chunking) {
      offset += end - start;
      start = end;
    }
    hash_step(whole, read_now, pending, chunks, side);
    if (eof && start == end) break;
    if (next_hit >= kHitsKeptBehind) {
      hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(next_hit));
      next_hit = 0;
    }
  }
  StreamedInput out{.hash = whole.finish(), .bytes = total};
  if (whole_chunk) chunks.back().hash = out.hash;
  return out;
}

}  // namespace zimbrel::common
