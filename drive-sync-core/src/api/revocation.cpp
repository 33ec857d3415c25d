/*
 * Answers whether the server still accepts a session's device, and builds the one error that
 * stands for "no". The engine's stop flag in memory is asked first, then the mark in the database.
 */
#include "api/revocation.hpp"

#include "engine/engine.hpp"
#include "store/status_queries.hpp"

namespace zimbrel::core::api {

CoreError revoked_connection_error() {
  return CoreError::server(ServerError{.status = 401,
                                       .code = ErrorCode::Unauthorized,
                                       .message = std::string(kRevokedConnectionText)});
}

Result<void> require_not_revoked(const Session& session) {
  // Only a revocation stops an engine while its session is open.
  if (session.engine && session.engine->wake->stopped.load(std::memory_order_acquire)) {
    return fail(revoked_connection_error());
  }
  // Reached only when the flag did not settle the matter; a database error is returned rather than
  // taken as "not revoked".
  store::Tx tx = session.db->lock();
  auto revoked = store::connection_revoked(tx.connection());
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  if (*revoked) return fail(revoked_connection_error());
  return {};
}

}  // namespace zimbrel::core::api
