#pragma once

#include <boost/asio/awaitable.hpp>

#include "engine/engine_context.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::core::engine {

// The download worker, the fourth task of an engine. Waits on download_wake and ends when the
// Shutdown fires or the engine is stopped. Runs on a runtime worker thread; never fails.
boost::asio::awaitable<void> run_download_worker(EngineContext context, common::Shutdown shutdown);

}  // namespace zimbrel::core::engine
