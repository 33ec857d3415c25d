#include "chunking/content_hash.hpp"

#include <blake3.h>

namespace zimbrel::common {

ContentHash blake3_of(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  ContentHash hash;
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  return hash;
}

std::string content_hash_hex(const ContentHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(hash.size() * 2, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 0x0f];
  }
  return text;
}

}  // namespace zimbrel::common
