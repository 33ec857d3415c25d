#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One commands row as the engine process reads it. A kind stored as anything but an integer
// reads as 0; an argument stored as a number reads as its text.
struct CommandRow {
  std::int64_t id = 0;
  std::int64_t kind = 0;
  std::optional<std::string> arg;

  friend bool operator==(const CommandRow&, const CommandRow&) = default;
};

// The oldest `limit` rows in id order, and deletes every row up to the last one read, so that a
// row is taken once. Runs inside the caller's transaction, under its lock. Errors are Database.
Result<std::vector<CommandRow>> take_commands(Connection& conn, std::int64_t limit);

// "PRAGMA data_version": it changes when another connection has committed to the database
// since this connection last read it, never for this connection's own commits. Noted on the
// connection (last_data_version), a failure as none.
Result<std::int64_t> data_version(Connection& conn);
// data_version read without noting it, for a reader that keeps its own (the scan's ledger):
// noted, it would hide another commit from the commands check.
Result<std::int64_t> peek_data_version(Connection& conn);

}  // namespace zimbrel::core::store
