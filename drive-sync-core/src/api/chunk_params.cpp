/*
 * Checks a server's three chunk sizes in a fixed order, the average first, since the other two are
 * then compared with it.
 */
#include "api/chunk_params.hpp"

#include <bit>
#include <string_view>

namespace zimbrel::core::api {
namespace {

std::unexpected<CoreError> unusable(std::string_view rule) {
  return fail(
      CoreError::protocol("server announced unusable chunk parameters: " + std::string(rule)));
}

}  // namespace

Result<void> check_chunk_params(const wire::ServerInfo& info) {
  const std::uint32_t avg = info.chunk_avg;
  const std::uint32_t min = info.chunk_min;
  const std::uint32_t max = info.chunk_max;
  // Zero has no bit set, so it fails here too.
  if (!std::has_single_bit(avg) || avg < 256 || avg > 4194304) {
    return unusable("chunk_avg must be a power of two between 256 B and 4 MiB");
  }
  // At the smallest average, 256, this leaves 64 to 255, as a minimum equal to the average is
  // refused.
  if (min < 64 || min > 1048576 || min >= avg) {
    return unusable("chunk_min must be between 64 B and 1 MiB and smaller than chunk_avg");
  }
  if (max < 1024 || max > 16777216 || max <= avg) {
    return unusable("chunk_max must be between 1 KiB and 16 MiB and larger than chunk_avg");
  }
  return {};
}

}  // namespace zimbrel::core::api
