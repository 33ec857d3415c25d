// daemon (alias run): keeps the engines of this process syncing until a stop signal.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "api/open_session.hpp"
#include "commands.hpp"
#include "connection_pick.hpp"
#include "console_text.hpp"
#include "signal_thread.hpp"
#include "status_line.hpp"

namespace zimbrel::client {
namespace {

using core::api::CoreApi;
using StatusMemory = std::vector<std::pair<core::ConnectionId, core::api::StatusSnapshot>>;

// Whether the stored session of a connection is one the tick leaves alone: open, and holding
// the engine lock (with its engine, or revoked), or any session of an observer.
bool settled(const CoreApi& api, const core::api::Session& stored) {
  if (stored.closed()) return false;
  return stored.engine_lock != nullptr || api.config().observer;
}

// Opens every connection of the home folder that has no usable engine here yet: no session, a
// closed one, or a read-side one whose engine lock another process held when it opened (that
// process may have let go since; left read-side, the connection would never sync here until a
// restart). A new session is kept only when it runs its engine here; failures are dropped and
// tried again at the next tick.
void open_missing(CoreApi& api) {
  std::lock_guard hold(api.add_account_lock());
  auto ids = core::api::list_connection_ids(api.config().home);
  if (!ids) return;
  for (const core::ConnectionId& id : *ids) {
    auto stored = api.get_session(id);
    if (stored && settled(api, **stored)) continue;
    auto opened = core::api::open_session(api, id);
    if (!opened) continue;
    if (!(*opened)->engine_here() && !api.config().observer) continue;
    // The session replaced (read-side or closed) runs no engine: closed, so that whoever still
    // holds it sees it gone, and released.
    if (auto replaced = api.insert_session(id, std::move(*opened))) replaced->close();
  }
}

// One status line for each connection whose status differs from the last tick's.
StatusMemory report_changes(CoreApi& api, const StatusMemory& memory) {
  StatusMemory seen;
  // Only a printed line needs them: most ticks print nothing.
  std::optional<std::vector<core::ConnectionId>> all;
  for (const core::ConnectionId& id : api.connection_ids()) {
    auto status = api.get_status(id);
    if (!status) continue;
    std::pair<core::ConnectionId, core::api::StatusSnapshot> pair{id, *status};
    if (std::find(memory.begin(), memory.end(), pair) == memory.end()) {
      if (!all) all = home_connection_ids(api);
      print_status_line(shown_id(id, *all), *status);
    }
    seen.push_back(std::move(pair));
  }
  return seen;
}

}  // namespace

CommandResult daemon_command(CoreApi& api, const ParsedArgs&) {
  auto channel = start_signal_thread();
  if (!channel) return std::unexpected(fmt::format("signal handling: {}", channel.error()));
  write_whole(stdout, fmt::format("syncing {} connection(s); stop with Ctrl-C or SIGTERM\n",
                                  api.list_connections().size()));
  StatusMemory memory;
  for (;;) {
    SignalChannel::Received got = (*channel)->receive_for(std::chrono::seconds(2));
    if (got.kind == SignalChannel::Received::Kind::Name) {
      write_whole(stdout, fmt::format("{}: stopping\n", got.name));
      return {};
    }
    if (got.kind == SignalChannel::Received::Kind::Closed) {
      write_whole(stdout, "signal thread ended: stopping\n");
      return {};
    }
    open_missing(api);
    memory = report_changes(api, memory);
  }
}

}  // namespace zimbrel::client
