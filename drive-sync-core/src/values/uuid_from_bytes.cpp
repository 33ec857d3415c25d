/*
 * Hashes the input and stamps version and variant bits over the leading hash bytes, so 122 bits of
 * the hash remain in the id.
 */
#include "values/uuid_from_bytes.hpp"

#include <algorithm>

#include "chunking/content_hash.hpp"

namespace zimbrel::core {

Uuid uuid_from_bytes(std::span<const std::uint8_t> bytes) {
  const common::ContentHash hash = common::blake3_of(bytes);
  Uuid id;
  std::copy_n(hash.begin(), id.bytes.size(), id.bytes.begin());
  id.bytes[6] = static_cast<std::uint8_t>(0x80 | (id.bytes[6] & 0x0F));
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));
  return id;
}

}  // namespace zimbrel::core
