#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zimbrel::common {

// A BLAKE3 hash (default 32-byte output, no key): of a whole file or of one chunk.
using ContentHash = std::array<std::uint8_t, 32>;

// BLAKE3 of `bytes` in one call.
ContentHash blake3_of(std::span<const std::uint8_t> bytes);

// 64 lower-case hexadecimal digits.
std::string content_hash_hex(const ContentHash& hash);

}  // namespace zimbrel::common
