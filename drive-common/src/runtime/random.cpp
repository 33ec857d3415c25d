/*
 * Fills buffers from the kernel's generator and builds integers from them; failure comes back as a
 * return value.
 */
#include "runtime/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace zimbrel::common {

std::optional<std::uint64_t> Random::next_u64() {
  std::array<std::uint8_t, 8> bytes{};
  if (!fill(bytes)) return std::nullopt;
  std::uint64_t v = 0;
  // Bytes 01 02 followed by zeros give 0x0201 on any host.
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

bool OsRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May return fewer bytes than asked, so each call continues after `done`.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zimbrel::common
