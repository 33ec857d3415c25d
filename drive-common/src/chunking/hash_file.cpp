/*
 * Streams a descriptor through BLAKE3 in one fixed buffer, so memory use does not grow with the
 * file, and counts the bytes hashed.
 */
#include "chunking/hash_file.hpp"

#include <blake3.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zimbrel::common {

std::expected<HashedBytes, IoError> hash_file(UniqueFd file, const std::function<bool()>& stop) {
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashReadSize);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  HashedBytes out;
  for (bool first = true;; first = false) {
    if (!first && stop && stop()) return std::unexpected(IoError::from_errno(ECANCELED));
    const ssize_t got = ::read(file.get(), buffer.get(), kHashReadSize);
    if (got < 0) {
      // continue still clears first, so stop is asked before the repeated read.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Only 0 ends the input; a short read is hashed as it is.
    if (got == 0) break;
    blake3_hasher_update(&hasher, buffer.get(), static_cast<std::size_t>(got));
    out.bytes += static_cast<std::uint64_t>(got);
  }
  blake3_hasher_finalize(&hasher, out.hash.data(), out.hash.size());
  return out;
}

}  // namespace zimbrel::common
