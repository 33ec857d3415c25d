#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace zimbrel::common {

// The server's FastCDC parameters, in bytes.
struct ChunkParams {
  std::uint32_t chunk_min = 0;
  std::uint32_t chunk_avg = 0;  // a power of two once validated
  std::uint32_t chunk_max = 0;
};

// Why parameters are unusable; checked in this order.
enum class ChunkParamsError : std::uint8_t { ChunkAvg, ChunkMin, ChunkMax };

// The first rule `params` break. Parameters that pass keep every FastCDC mask index and buffer
// size in range, so chunking code may rely on it.
std::expected<void, ChunkParamsError> validate_chunk_params(const ChunkParams& params);

// "chunk_avg must be a power of two between 256 B and 4 MiB", ...
std::string_view chunk_params_error_text(ChunkParamsError error);

}  // namespace zimbrel::common
