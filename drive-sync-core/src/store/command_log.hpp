#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// The `kind` of a commands row, as this program posts them.
enum class CommandKind : std::uint8_t {
  SyncNow = 1,  // no arg
  Reload = 2,   // no arg: cached settings changed
  Hydrate = 3,  // arg: the item id as decimal text (int_to_text)
};

// Commands kept: rows whose id is greater than the largest id minus this.
inline constexpr std::int64_t kCommandsKept = 1024;

// Appends one command for the engine process and prunes the table to the newest kCommandsKept
// rows. The caller holds the lock and has begun the transaction the write belongs to; on
// failure it rolls back.
Result<void> post_command(Connection& conn, CommandKind kind, std::optional<std::string_view> arg);

}  // namespace zimbrel::core::store
