#pragma once

#include <cstdint>
#include <span>

#include "values/core_error.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// Bytes one chunk of a downloaded version may hold.
inline constexpr std::uint32_t kMaxManifestChunk = 16777216;

// Checks a version's manifest before anything is fetched: entries back to back from offset 0,
// each of 1..kMaxManifestChunk bytes (else Protocol "manifest is not contiguous"), adding up to
// `size` (else Protocol "manifest does not add up to the file size"). An empty manifest is valid
// exactly for size 0.
Result<void> validate_manifest(std::span<const wire::ChunkManifestEntry> entries,
                               std::uint64_t size);

// The buffer-budget permits (64 KiB each, at most the whole budget) a chunk of `size` bytes
// takes while it is fetched.
inline constexpr std::size_t kBudgetPermitBytes = 65536;
inline constexpr std::size_t kBudgetPermits = 256;
std::size_t budget_permits_for(std::uint32_t size);

}  // namespace zimbrel::core::engine
