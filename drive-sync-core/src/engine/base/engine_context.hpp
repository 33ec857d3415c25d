#pragma once

#include <functional>
#include <memory>

#include "engine/base/engine_shared.hpp"
#include "engine/base/transfer_wake.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::core::engine {

// What the run loop and the transfer workers of one engine share.
struct EngineContext {
  std::shared_ptr<EngineShared> shared;
  std::shared_ptr<TransferWake> wake;
  // Removes the connection's device token; may be called more than once.
  std::function<void()> on_revoked;
  common::Shutdown shutdown;
};

}  // namespace zimbrel::core::engine
