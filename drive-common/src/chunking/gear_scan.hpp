#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chunking/chunk_params.hpp"
#include "chunking/fastcdc.hpp"
#include "chunking/side_thread.hpp"

namespace zimbrel::common {

// find_cut_point restarts its gear hash at every chunk, but the hash only keeps the last 64 bytes
// it saw: from 64 bytes past the restart on, it equals one rolling gear hash run over the whole
// input. GearScanner runs that hash once, in independent lanes, and keeps the few positions where
// it passes a mask; cut_from_hits then finds each cut from those positions and 64 bytes of hashing
// per chunk, with the answer find_cut_point gives.

// A position of the input where the rolling hash passes mask_s or mask_l; `hash` is its value
// after the byte at `pos` entered it.
struct GearHit {
  std::uint64_t pos = 0;
  std::uint64_t hash = 0;
};

class GearScanner {
 public:
  explicit GearScanner(CdcMasks masks);

  // Feeds the next bytes of the input (input positions continue where the last call ended) and
  // appends their hits to `hits`, in position order. With `side`, which must be idle, a long
  // input is scanned half there; `side` is idle again on return.
  void scan(std::span<const std::uint8_t> bytes, std::vector<GearHit>& hits,
            SideThread* side = nullptr);

 private:
  // Scans n bytes at input position `at`, from and into the hash `h`.
  void scan_lanes(const std::uint8_t* p, std::size_t n, std::uint64_t& h, std::uint64_t at,
                  std::vector<GearHit>& hits) const;
  void scan_lane(const std::uint8_t* bytes, std::size_t n, std::uint64_t& h, std::uint64_t at,
                 std::vector<GearHit>& hits) const;
  void check(std::uint64_t h, std::uint64_t at, std::vector<GearHit>& hits) const;

  // Constant after construction.
  CdcMasks masks_;
  std::uint64_t either_;  // bits set in both masks: a hash passing either has these clear

  std::uint64_t hash_ = 0;  // the rolling hash after the last byte fed
  std::uint64_t fed_ = 0;   // input bytes fed so far
};

// The length of the chunk that starts at input position `start` with the bytes `data`, equal to
// find_cut_point(data, ...). `hits` holds, in order, every hit of the scanner from
// start + 64 up to start + min(data.size(), chunk_max) at least; hits before are skipped.
// `params` must be validated and `masks` its masks.
std::size_t cut_from_hits(std::span<const std::uint8_t> data, std::uint64_t start,
                          std::span<const GearHit> hits, const ChunkParams& params, CdcMasks masks);

}  // namespace zimbrel::common
