// The record of a failed attempt at a transfer queue row, which both workers write alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/base/engine_shared.hpp"
#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::engine {

// The statement that writes a failure into its row: due again at `not_before`, `last_error` the
// failure's text. Run under the lock.
using QueueFailureWrite = std::function<Result<void>(store::Connection& conn, Micros not_before,
                                                     std::string_view last_error)>;

// Writes the failure `error` of an attempt that `attempts` earlier failures went before: the
// row waits retry_delay's time from now and keeps the error's text cut to kLastErrorBytes.
// Takes the StateDb lock for the one statement. False when the database refused the write, so
// that the worker rests (RefusedOutcomes) instead of running the row again at once.
bool record_queue_failure(const EngineShared& shared, const CoreError& error,
                          std::uint32_t attempts, const QueueFailureWrite& write);

}  // namespace zimbrel::core::engine
