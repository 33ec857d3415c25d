/*
 * Lets a coroutine await the full scan without blocking its own thread.
 */
#include "engine/scan/full_scan_blocking.hpp"

#include "engine/scan/full_scan.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::engine {

boost::asio::awaitable<Result<ScanCounts>> full_scan_blocking(EngineShared& engine) {
  // Captured by reference, so engine must outlive the job.
  co_return co_await common::spawn_blocking([&engine] { return full_scan_job(engine); });
}

}  // namespace zimbrel::core::engine
