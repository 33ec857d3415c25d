/*
 * Checks validate_chunk_params against a table of accepted and refused sizes, and the exact
 * message of each error. Rows that break several rules at once fix the order of the checks:
 * average, then minimum, then maximum.
 */
#include "chunking/chunk_params.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zimbrel::common {
namespace {

TEST(ChunkParamsValidation, BoundsAndTheFirstBrokenRule) {
  using E = ChunkParamsError;
  struct Case {
    ChunkParams params;
    // An empty error marks a row that must pass. The limits against the average are strict:
    // 256/256/1024 fails on the minimum and 64/1024/1024 on the maximum.
    std::optional<E> error;
  } cases[] = {
      {{64, 256, 1024}, std::nullopt},
      {{1048576, 4194304, 16777216}, std::nullopt},
      {{262144, 1048576, 4194304}, std::nullopt},
      {{4096, 16384, 65535}, std::nullopt},  // the maximum need not be a power of two
      {{64, 128, 1024}, E::ChunkAvg},
      {{64, 8388608, 16777216}, E::ChunkAvg},
      {{64, 3000, 16384}, E::ChunkAvg},
      {{64, 0, 16384}, E::ChunkAvg},
      {{0, 0, 0}, E::ChunkAvg},  // avg is checked first
      {{63, 256, 1024}, E::ChunkMin},
      {{256, 256, 1024}, E::ChunkMin},
      {{1048577, 4194304, 16777216}, E::ChunkMin},
      {{300, 256, 100}, E::ChunkMin},  // min before max
      {{64, 256, 1023}, E::ChunkMax},
      {{64, 1024, 1024}, E::ChunkMax},
      {{64, 256, 16777217}, E::ChunkMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.params.chunk_min << "/" << c.params.chunk_avg << "/" << c.params.chunk_max);
    const auto result = validate_chunk_params(c.params);
    if (c.error) {
      // ASSERT, because reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

// These texts spell out the limits that the table above probes, so a changed limit needs both
// tests changed.
TEST(ChunkParamsValidation, Texts) {
  EXPECT_EQ(chunk_params_error_text(ChunkParamsError::ChunkAvg),
            "chunk_avg must be a power of two between 256 B and 4 MiB");
  EXPECT_EQ(chunk_params_error_text(ChunkParamsError::ChunkMin),
            "chunk_min must be between 64 B and 1 MiB and smaller than chunk_avg");
  EXPECT_EQ(chunk_params_error_text(ChunkParamsError::ChunkMax),
            "chunk_max must be between 1 KiB and 16 MiB and larger than chunk_avg");
}

}  // namespace
}  // namespace zimbrel::common
