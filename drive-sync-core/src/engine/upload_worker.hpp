#pragma once

#include <boost/asio/awaitable.hpp>

#include "engine/engine_context.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::core::engine {

// The upload worker, the third task of an engine. Waits on upload_wake and ends when the Shutdown
// fires or the engine is stopped. Runs on a runtime worker thread; never fails.
boost::asio::awaitable<void> run_upload_worker(common::Shutdown shutdown, EngineContext context);

}  // namespace zimbrel::core::engine
