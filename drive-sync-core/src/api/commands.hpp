#pragma once

#include <optional>
#include <string_view>

#include "api/session.hpp"
#include "store/command_log.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api {

// Hands a command to the connection's engine. Engine here: into its command queue without
// waiting, counted as queued first; a full or closed queue drops it and the call still
// succeeds (`arg` is not used: a hydrate's download is queued already). Engine elsewhere: a
// `commands` row in one BEGIN IMMEDIATE transaction, for the engine process's next tick; a
// database failure is returned with nothing written. Does not look at the session's `closed`.
// Every kind but Reload fails with the revocation error (api/revocation.hpp) on a connection
// whose device the server no longer accepts.
Result<void> send_command(Session& session, store::CommandKind kind,
                          std::optional<std::string_view> arg = std::nullopt);

}  // namespace zimbrel::core::api
