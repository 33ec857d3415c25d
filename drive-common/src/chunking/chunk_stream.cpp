#include "chunking/chunk_stream.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include "chunking/fastcdc.hpp"
#include "chunking/gear_scan.hpp"
#include "chunking/side_thread.hpp"
#include "chunking/stream_refill.hpp"

namespace zimbrel::common {
namespace {

// An input longer than this gets two more threads for hashing; a shorter one is done before a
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

}  // namespace

std::expected<StreamedInput, IoError> chunk_stream(const ReadSome& read, const ChunkParams& params,
                                                   std::vector<ChunkRecord>& chunks,
                                                   const ChunkStreamOptions& options) {
  const CdcMasks masks = fastcdc_masks(params.chunk_avg);
  const std::size_t chunk_max = params.chunk_max;
  StreamRefill refill(read, chunk_max);
  if (auto first = refill.fill_first(options.size_hint); !first) {
    return std::unexpected(first.error());
  }
  std::uint64_t offset = 0;  // input position of the current buffer's first byte not chunked
  Blake3Hasher whole;
  bool chunking = true;
  GearScanner scanner(masks);
  std::vector<GearHit> hits;
  std::size_t next_hit = 0;  // the first hit at or after `offset`
  std::vector<PendingChunk> pending;
  bool whole_chunk = false;  // the one chunk is the whole input: its hash is the whole hash
  // Two side threads for a long input: one hashes the whole input, each buffer's bytes while the
  // other thread and the caller scan and cut them; then the two hash its chunks while the caller
  // reads the next buffer. They read the current buffer only, and are idle whenever a buffer is
  // written that they could read.
  std::optional<SideThread> whole_side;
  std::optional<SideThread> side;
  for (;;) {
    const std::uint8_t* data = refill.held().data();
    const std::size_t end = refill.held().size();
    const bool eof = refill.eof();
    const std::span<const std::uint8_t> read_now = refill.fresh();
    if (!side && refill.bytes_read() > kSideThreadBytes) {
      whole_side.emplace();
      side.emplace();
    }
    std::atomic<std::size_t> next_chunk{0};  // the next of `pending` to hash
    // Whatever ends this turn, a throw included, the side threads are done with its bytes first.
    const SideJobsWait settle(whole_side ? &*whole_side : nullptr, side ? &*side : nullptr);
    if (whole_side) whole_side->run([&] { whole.update(read_now); });
    if (refill.bytes_read() > options.chunk_limit) chunking = false;
    // A rest of chunk_min bytes or fewer is one chunk: no cut to look for.
    const bool one_chunk_left = eof && end <= params.chunk_min;
    if (chunking && !one_chunk_left) scanner.scan(read_now, hits, side ? &*side : nullptr);

    // Every chunk whose cut the buffer can tell now. Within chunk_max of the end of an input that
    // goes on, a cut found in the bytes held is the cut more bytes would give (the masks up to it
    // do not depend on the length then); with none found, the next read decides. Cutting there
    // keeps the bytes carried over to the next buffer few.
    std::size_t start = 0;
    pending.clear();
    while (chunking && end > start) {
      const std::span<const std::uint8_t> rest(data + start, end - start);
      const bool open = !eof && rest.size() < chunk_max;
      const std::size_t n =
          cut_from_hits(rest, offset, std::span(hits).subspan(next_hit), params, masks);
      if (open && n == rest.size()) break;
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

    // The bytes read and the chunks are hashed while the next read goes into the other buffer,
    // after the bytes left over.
    const bool more = !eof;
    std::expected<void, IoError> next;
    const auto take = [&] {
      for (std::size_t i = next_chunk++; i < pending.size(); i = next_chunk++) {
        chunks[pending[i].index].hash = blake3_of({pending[i].bytes, pending[i].len});
      }
    };
    if (side) {
      side->run(take);
      if (more) next = refill.read_next(start);
      take();
      side->wait();
      whole_side->wait();
    } else {
      whole.update(read_now);
      take();
      if (more) next = refill.read_next(start);
    }
    if (!more) break;
    if (!next) return std::unexpected(next.error());
    refill.turn();
    if (next_hit >= kHitsKeptBehind) {
      hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(next_hit));
      next_hit = 0;
    }
  }
  StreamedInput out{.hash = whole.finish(), .bytes = refill.bytes_read()};
  if (whole_chunk) chunks.back().hash = out.hash;
  return out;
}

}  // namespace zimbrel::common
