#pragma once

#include <cstdint>
#include <string_view>

namespace zimbrel::core::store {

// The kind of a conflict copy, as stored in conflicts.kind.
enum class ConflictKind : std::uint8_t { EditEdit = 0, ReadOnly = 1, DeleteEdit = 2 };

// "EditEdit", "ReadOnly", "DeleteEdit".
std::string_view fmt_conflict_kind(ConflictKind kind);

}  // namespace zimbrel::core::store
