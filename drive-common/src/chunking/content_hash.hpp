#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zimbrel::common {

// A BLAKE3 hash (default 32-byte output, no key): of a whole file or of one chunk.
using ContentHash = std::array<std::uint8_t, 32>;

// BLAKE3 of `bytes` in one call.
ContentHash blake3_of(std::span<const std::uint8_t> bytes);

// BLAKE3 fed piece by piece: the hash of the concatenation of every update. Move-only.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The hash of what was fed so far; more updates may follow.
  ContentHash finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 64 lower-case hexadecimal digits.
std::string content_hash_hex(const ContentHash& hash);

}  // namespace zimbrel::common
