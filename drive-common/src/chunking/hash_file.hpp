#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include "chunking/content_hash.hpp"
#include "chunking/unique_fd.hpp"
#include "error/core_error.hpp"

namespace zimbrel::common {

inline constexpr std::size_t kHashReadSize = 262144;

struct HashedBytes {
  ContentHash hash;         // BLAKE3 of every byte read
  std::uint64_t bytes = 0;  // how many bytes that was
};

// BLAKE3 of everything that reading `file` from its current position yields, in reads of
// kHashReadSize bytes. A read interrupted by a signal is repeated. `stop`, when given, is asked
// before every read after the first; once it answers true the hash ends with ECANCELED. The file
// is closed on every return.
std::expected<HashedBytes, IoError> hash_file(UniqueFd file,
                                              const std::function<bool()>& stop = {});

}  // namespace zimbrel::common
