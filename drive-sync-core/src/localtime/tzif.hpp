// Reading a TZif file (RFC 8536) for the UTC offset at one instant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zimbrel::core::localtime {

// Files above this size are not read.
inline constexpr std::uint64_t kMaxTzifBytes = 4'194'304;

// The UTC offset in seconds east at `seconds` since 1970, from the whole file's bytes: the
// type of the last transition at or before it, the footer rule (version 2 and later) past the
// last transition, type 0 before the first. A file too short for its header or its counts, or
// without the magic, gives 0.
std::int32_t tzif_utc_offset(std::span<const std::uint8_t> file, std::int64_t seconds);

}  // namespace zimbrel::core::localtime
