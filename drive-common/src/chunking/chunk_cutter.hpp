#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chunking/chunk_params.hpp"
#include "chunking/chunk_stream.hpp"
#include "chunking/content_hash.hpp"
#include "chunking/fastcdc.hpp"
#include "chunking/gear_scan.hpp"
#include "chunking/side_thread.hpp"

namespace zimbrel::common {

// The cutting side of chunk_stream: scans each buffer for gear hits, cuts every chunk whose cut
// the bytes held can tell and appends it to the chunk list; hash_cut then hashes those chunks
// while their bytes are still in the buffer.
class ChunkCutter {
 public:
  // Appends to `chunks`, which must outlive the cutter; `params` must be validated.
  ChunkCutter(const ChunkParams& params, std::vector<ChunkRecord>& chunks);

  // Stops cutting for good: the chunk list ends where it is.
  void stop() { cutting_ = false; }

  // Scans `fresh`, the end of `held` that was read last, and cuts `held` (which ends the input
  // when `eof`) up to its last cut that more bytes could not move. Answers how many bytes from
  // its start were cut, all of them once stopped; the rest go on to the next buffer. With
  // `side`, which must be idle, the scan of a long buffer runs half there.
  std::size_t cut(std::span<const std::uint8_t> held, std::span<const std::uint8_t> fresh, bool eof,
                  SideThread* side);

  // Hashes the chunks of the last cut. Two threads may run it at once: each takes the next chunk
  // not taken yet.
  void hash_cut();

  // After the last cut: the one chunk of an input cut whole gets `whole`, its hash.
  void finish(const ContentHash& whole);

 private:
  // A chunk cut but not hashed yet; its bytes stay in the buffer until the next refill.
  struct PendingChunk {
    const std::uint8_t* bytes;
    std::size_t len;
    std::size_t index;  // in chunks_
  };

  // Constant after construction.
  ChunkParams params_;
  CdcMasks masks_;
  std::vector<ChunkRecord>& chunks_;

  bool cutting_ = true;
  std::uint64_t offset_ = 0;  // input position of the next chunk's first byte
  GearScanner scanner_;
  std::vector<GearHit> hits_;
  std::size_t next_hit_ = 0;  // the first hit at or after offset_
  std::vector<PendingChunk> pending_;
  std::atomic<std::size_t> next_pending_{0};  // the next of pending_ to hash
  bool whole_chunk_ = false;  // the one chunk is the whole input: its hash is the whole hash
};

}  // namespace zimbrel::common
