#include "chunking/chunk_stream.hpp"

#include <optional>

#include "chunking/chunk_cutter.hpp"
#include "chunking/side_thread.hpp"
#include "chunking/stream_refill.hpp"

namespace zimbrel::common {
namespace {

// An input longer than this gets two more threads for hashing; a shorter one is done before a
// thread would have started.
constexpr std::uint64_t kSideThreadBytes = std::uint64_t{1} << 20;

}  // namespace

std::expected<StreamedInput, IoError> chunk_stream(const ReadSome& read, const ChunkParams& params,
                                                   std::vector<ChunkRecord>& chunks,
                                                   const ChunkStreamOptions& options) {
  StreamRefill refill(read, params.chunk_max);
  if (auto first = refill.fill_first(options.size_hint); !first) {
    return std::unexpected(first.error());
  }
  ChunkCutter cutter(params, chunks);
  Blake3Hasher whole;
  // Two side threads for a long input: one hashes the whole input, each buffer's bytes while the
  // other thread and the caller scan and cut them; then the two hash its chunks while the caller
  // reads the next buffer. They read the current buffer only, and are idle whenever a buffer is
  // written that they could read.
  std::optional<SideThread> whole_side;
  std::optional<SideThread> side;
  for (;;) {
    const std::span<const std::uint8_t> read_now = refill.fresh();
    if (!side && refill.bytes_read() > kSideThreadBytes) {
      whole_side.emplace();
      side.emplace();
    }
    // Whatever ends this turn, a throw included, the side threads are done with its bytes first.
    const SideJobsWait settle(whole_side ? &*whole_side : nullptr, side ? &*side : nullptr);
    if (whole_side) whole_side->run([&] { whole.update(read_now); });
    if (refill.bytes_read() > options.chunk_limit) cutter.stop();
    const std::size_t cut =
        cutter.cut(refill.held(), read_now, refill.eof(), side ? &*side : nullptr);

    // The bytes read and the chunks are hashed while the next read goes into the other buffer,
    // after the bytes left over.
    const bool more = !refill.eof();
    std::expected<void, IoError> next;
    if (side) {
      side->run([&] { cutter.hash_cut(); });
      if (more) next = refill.read_next(cut);
      cutter.hash_cut();
      side->wait();
      whole_side->wait();
    } else {
      whole.update(read_now);
      cutter.hash_cut();
      if (more) next = refill.read_next(cut);
    }
    if (!more) break;
    if (!next) return std::unexpected(next.error());
    refill.turn();
  }
  StreamedInput out{.hash = whole.finish(), .bytes = refill.bytes_read()};
  cutter.finish(out.hash);
  return out;
}

}  // namespace zimbrel::common
