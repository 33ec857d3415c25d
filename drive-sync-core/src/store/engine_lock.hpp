#pragma once

#include <filesystem>
#include <optional>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Proof that this process runs the engine of one connection: an open SQLite connection to the
// connection folder's engine.lock in exclusive locking mode, holding its exclusive file lock.
// There is no unlock: the lock ends when this is destroyed (share it by reference counting
// among its holders) or the process ends.
//
// Never open or close engine.lock other than through SQLite in a process that holds it:
// closing any descriptor of the file drops the process's POSIX locks on it.
class EngineLock {
 public:
  EngineLock(EngineLock&&) noexcept = default;
  EngineLock& operator=(EngineLock&&) noexcept = default;

 private:
  friend Result<std::optional<EngineLock>> take_engine_lock(
      const std::filesystem::path& connection_folder);
  explicit EngineLock(Connection conn) : conn_(std::move(conn)) {}

  Connection conn_;
};

// One attempt, without waiting: the lock when this process now holds it, nullopt when another
// holder has it (another process, or another EngineLock of this process), a Database error
// when engine.lock cannot be opened or locked otherwise.
Result<std::optional<EngineLock>> take_engine_lock(const std::filesystem::path& connection_folder);

}  // namespace zimbrel::core::store
