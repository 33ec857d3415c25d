#pragma once

#include "engine/base/engine_context.hpp"

namespace zimbrel::core::engine {

inline constexpr std::string_view kUnlinkedText =
    "this device was unlinked; link it again to continue syncing";
inline constexpr std::string_view kRefusedText =
    "the server does not accept this device any more; link it again";

// Ends the engine's work after the server revoked (`unlinked`: DEVICE_REVOKED) or refused
// (UNAUTHORIZED) the device: marks the connection revoked in meta, removes the device token,
// keeps the message as the last error, reports the problem, fires the Shutdown and wakes both
// workers. Acts once per engine; later calls do nothing. Never fails; takes the StateDb lock for
// one statement and never two locks at once.
void handle_device_revoked(const EngineContext& context, bool unlinked);

}  // namespace zimbrel::core::engine
