#include "api/commands.hpp"

#include "api/revocation.hpp"
#include "engine/engine.hpp"

namespace zimbrel::core::api {
namespace {

engine::EngineCommand engine_command(store::CommandKind kind) {
  switch (kind) {
    case store::CommandKind::Reload:
      return engine::EngineCommand::Reload;
    case store::CommandKind::Hydrate:
      return engine::EngineCommand::Hydrate;
    case store::CommandKind::SyncNow:
      break;
  }
  return engine::EngineCommand::SyncNow;
}

}  // namespace

Result<void> send_command(Session& session, store::CommandKind kind,
                          std::optional<std::string_view> arg) {
  // A Reload only announces settings, which stay the user's to change.
  if (kind != store::CommandKind::Reload) {
    if (auto usable = require_not_revoked(session); !usable) return usable;
  }
  if (engine::EngineHandle* engine = session.engine.get()) {
    // Counted before the send, so a waiter never sees the queue empty while it is not.
    engine->wake->pending_commands.fetch_add(1);
    if (engine->commands.try_send(engine_command(kind)) != common::TrySend::Sent) {
      engine->wake->pending_commands.fetch_sub(1);
    }
    return {};
  }
  return session.db->transaction(
      [&](store::Tx& tx) { return store::post_command(tx.connection(), kind, arg); });
}

}  // namespace zimbrel::core::api
