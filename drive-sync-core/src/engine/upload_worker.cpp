#include "engine/upload_worker.hpp"

#include "runtime/select.hpp"

namespace zimbrel::core::engine {

// Transfers join when they land; until then the worker only takes its wake-ups.
boost::asio::awaitable<void> run_upload_worker(common::Shutdown shutdown, EngineContext context) {
  TransferWake& wake = *context.wake;
  while (!wake.stopped.load(std::memory_order_acquire)) {
    auto woken = co_await common::select(shutdown.wait(), wake.upload_wake.wait());
    if (woken.index() == 0) break;
  }
}

}  // namespace zimbrel::core::engine
