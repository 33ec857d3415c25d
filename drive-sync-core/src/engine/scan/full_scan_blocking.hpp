#pragma once

#include <boost/asio/awaitable.hpp>

#include "engine/scan/scan_context.hpp"

namespace zimbrel::core::engine {

// Runs full_scan_job on the blocking pool of the awaiting coroutine's runtime and gives its
// result; a job that ends without one is Cancelled.
boost::asio::awaitable<Result<ScanCounts>> full_scan_blocking(EngineShared& engine);

}  // namespace zimbrel::core::engine
