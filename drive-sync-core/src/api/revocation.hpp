// A connection whose device the server no longer accepts: what every process says about it.
#pragma once

#include <string_view>

#include "api/session.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api {

// The last error of a revoked connection in a process whose engine did not see the revocation
// itself, and the message of the error its engine commands give.
inline constexpr std::string_view kRevokedConnectionText =
    "the server does not accept this device any more; link it again (add-account) or remove "
    "the connection (remove-account)";

// The error of an engine command on a revoked connection: a Server error UNAUTHORIZED (401)
// with kRevokedConnectionText. UNAUTHORIZED covers both ways the device lost its place (revoked
// or refused), which the stored mark does not tell apart.
CoreError revoked_connection_error();

// Fails with revoked_connection_error() once the server has revoked or refused the session's
// device: its engine here stopped for that, or its database says so (the engine of another
// process, or of an earlier run, saw it). Takes the StateDb lock; its errors are Database.
Result<void> require_not_revoked(const Session& session);

}  // namespace zimbrel::core::api
