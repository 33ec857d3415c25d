#pragma once

#include <cstdint>

namespace zimbrel::core::store {

// The kind of a conflict copy, as stored in conflicts.kind.
enum class ConflictKind : std::uint8_t { EditEdit = 0, ReadOnly = 1, DeleteEdit = 2 };

}  // namespace zimbrel::core::store
