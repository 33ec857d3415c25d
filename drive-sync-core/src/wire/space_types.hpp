#pragma once

#include <cstdint>

namespace zimbrel::core::wire {

// What a space is; one byte, the same numbers in memory and in the spaces table.
enum class SpaceKind : std::uint8_t { Personal = 0, Team = 1, Shared = 2, Other = 3 };

// What the account may do in a space; the same numbers in memory and in the spaces table.
enum class Permission : std::uint8_t { Read = 0, Write = 1 };

}  // namespace zimbrel::core::wire
