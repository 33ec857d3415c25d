#include "chunking/chunk_params.hpp"

#include <bit>

namespace zimbrel::common {

std::expected<void, ChunkParamsError> validate_chunk_params(const ChunkParams& p) {
  if (!std::has_single_bit(p.chunk_avg) || p.chunk_avg < 256 || p.chunk_avg > 4194304) {
    return std::unexpected(ChunkParamsError::ChunkAvg);
  }
  if (p.chunk_min < 64 || p.chunk_min > 1048576 || p.chunk_min >= p.chunk_avg) {
    return std::unexpected(ChunkParamsError::ChunkMin);
  }
  if (p.chunk_max < 1024 || p.chunk_max > 16777216 || p.chunk_max <= p.chunk_avg) {
    return std::unexpected(ChunkParamsError::ChunkMax);
  }
  return {};
}

std::string_view chunk_params_error_text(ChunkParamsError error) {
  switch (error) {
    case ChunkParamsError::ChunkAvg:
      return "chunk_avg must be a power of two between 256 B and 4 MiB";
    case ChunkParamsError::ChunkMin:
      return "chunk_min must be between 64 B and 1 MiB and smaller than chunk_avg";
    case ChunkParamsError::ChunkMax:
      return "chunk_max must be between 1 KiB and 16 MiB and larger than chunk_avg";
  }
  return {};
}

}  // namespace zimbrel::common
