#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/conflict_kind.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::events {

// One recorded conflict copy.
struct ConflictRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> item_id;
  store::ConflictKind kind = store::ConflictKind::EditEdit;
  std::string original_path;  // relative to the sync root
  std::string copy_path;      // the conflict copy, relative to the sync root
  Micros created_at = 0;      // clamped

  friend bool operator==(const ConflictRow&, const ConflictRow&) = default;
};

// "EditEdit", "ReadOnly", "DeleteEdit".
std::string_view fmt_conflict_kind(store::ConflictKind kind);

}  // namespace zimbrel::core::events
