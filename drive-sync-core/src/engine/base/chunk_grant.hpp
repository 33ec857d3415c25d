#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "engine/base/engine_shared.hpp"
#include "runtime/clock.hpp"
#include "runtime/semaphore.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// A grant this old is renewed before the next chunk request, without waiting for a refusal.
inline constexpr std::chrono::seconds kGrantMaxAge{3000};

// The chunk grant of one download attempt, shared by its chunk tasks. `lock` is an async mutex
// held across a refresh, so chunks that meet an old or refused grant together wait for one
// refresh and then use its result.
struct ChunkGrant {
  ChunkGrant(std::string text, common::Clock::TimePoint at)
      : grant(std::move(text)), fetched_at(at) {}

  common::Semaphore lock{1};
  // Guarded by lock:
  std::string grant;  // sent as "x-chunk-grant"
  common::Clock::TimePoint fetched_at;
};

// Asks the node detail again and stores its grant, fetched now. The version must still be
// `version_id` and carry a grant; otherwise Network "the file changed on the server during the
// download". The request's own error is returned as is. The caller holds grant.lock.
boost::asio::awaitable<Result<void>> refresh_chunk_grant(EngineShared& shared, Uuid node_id,
                                                         Uuid version_id, ChunkGrant& grant);

}  // namespace zimbrel::core::engine
