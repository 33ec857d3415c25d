#include "chunking/chunk_cutter.hpp"

namespace zimbrel::common {
namespace {

// Gear hits before the current chunk are dropped once this many have piled up.
constexpr std::size_t kHitsKeptBehind = 4096;

}  // namespace

ChunkCutter::ChunkCutter(const ChunkParams& params, std::vector<ChunkRecord>& chunks)
    : params_(params), masks_(fastcdc_masks(params.chunk_avg)), chunks_(chunks), scanner_(masks_) {}

std::size_t ChunkCutter::cut(std::span<const std::uint8_t> held,
                             std::span<const std::uint8_t> fresh, bool eof, SideThread* side) {
  if (next_hit_ >= kHitsKeptBehind) {
    hits_.erase(hits_.begin(), hits_.begin() + static_cast<std::ptrdiff_t>(next_hit_));
    next_hit_ = 0;
  }
  // A rest of chunk_min bytes or fewer is one chunk: no cut to look for.
  const bool one_chunk_left = eof && held.size() <= params_.chunk_min;
  if (cutting_ && !one_chunk_left) scanner_.scan(fresh, hits_, side);

  // Every chunk whose cut the buffer can tell now. Within chunk_max of the end of an input that
  // goes on, a cut found in the bytes held is the cut more bytes would give (the masks up to it
  // do not depend on the length then); with none found, the next read decides. Cutting there
  // keeps the bytes carried over to the next buffer few.
  std::size_t start = 0;
  pending_.clear();
  next_pending_ = 0;
  while (cutting_ && held.size() > start) {
    const std::span<const std::uint8_t> rest = held.subspan(start);
    const bool open = !eof && rest.size() < params_.chunk_max;
    const std::size_t n =
        cut_from_hits(rest, offset_, std::span(hits_).subspan(next_hit_), params_, masks_);
    if (open && n == rest.size()) break;
    if (offset_ == 0 && eof && n == rest.size()) {
      whole_chunk_ = true;
    } else {
      pending_.push_back({rest.data(), n, chunks_.size()});
    }
    chunks_.push_back({{}, offset_, static_cast<std::uint32_t>(n)});
    start += n;
    offset_ += n;
    while (next_hit_ < hits_.size() && hits_[next_hit_].pos < offset_) ++next_hit_;
  }
  if (!cutting_) {
    offset_ += held.size() - start;
    start = held.size();
  }
  return start;
}

void ChunkCutter::hash_cut() {
  for (std::size_t i = next_pending_++; i < pending_.size(); i = next_pending_++) {
    chunks_[pending_[i].index].hash = blake3_of({pending_[i].bytes, pending_[i].len});
  }
}

void ChunkCutter::finish(const ContentHash& whole) {
  if (whole_chunk_) chunks_.back().hash = whole;
}

}  // namespace zimbrel::common
