#include "values/uuid_from_bytes.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zimbrel::core {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Known answers from `b3sum`: the hash's first 16 bytes with the version (8) and variant bits
// set. The same bytes must give the same id in every process, or a retried request's key would
// change.
TEST(UuidFromBytesTest, TakesTheHashWithVersionEightAndTheRfcVariant) {
  const struct {
    std::string_view bytes;
    const char* id;
  } cases[] = {
      // b3sum: 6437b3ac38465133ffb63b75273a8db5...
      {"abc", "6437b3ac-3846-8133-bfb6-3b75273a8db5"},
      // b3sum: af1349b9f5f9a1a6a0404dea36dcc949...
      {"", "af1349b9-f5f9-81a6-a040-4dea36dcc949"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(uuid_from_bytes(bytes_of(c.bytes)).to_string(), c.id);
  }
}

}  // namespace
}  // namespace zimbrel::core
