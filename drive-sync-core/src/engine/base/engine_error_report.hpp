#pragma once

#include "engine/base/engine_context.hpp"
#include "engine/base/engine_shared.hpp"
#include "values/core_error.hpp"
#include "values/retry_policy.hpp"

namespace zimbrel::core::engine {

inline constexpr std::string_view kOfflineText = "the server cannot be reached";

// Turns a failure of engine work into the connection's state. A revoked or refused device ends
// the engine (handle_device_revoked) and the answer is true: stop. A network failure counts; the
// first since the count was cleared is silent, the second marks the connection offline and
// reports "the server cannot be reached" once per offline period. A cancellation changes
// nothing. Any other failure becomes the last error; a database failure also raises
// `database_failed`, so the run loop looks again for what it may have left unrecorded. `item`
// names the item whose transfer failed, so that its success ends the error. Never fails.
bool report_engine_error(const EngineContext& context, const CoreError& error,
                         std::optional<std::int64_t> item = std::nullopt);

// How long the queue row of work that failed with `error` waits, after `attempts` earlier
// failures (this one not counted): classify_retry's plan, with the backoff settings and the
// randomness of the connection's RemoteClient. Never fails.
RetryDelay retry_delay(const EngineShared& shared, const CoreError& error, std::uint32_t attempts);

// The backoff after `attempts` earlier failures, whatever the failure: full jitter up to the
// connection's retry base doubled per attempt and capped at its retry maximum, never below
// `retry_after` seconds. Never fails.
RetryDelay normal_backoff(const EngineShared& shared, std::uint32_t attempts,
                          std::optional<std::uint32_t> retry_after = std::nullopt);

}  // namespace zimbrel::core::engine
