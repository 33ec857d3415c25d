// daemon (alias run): keeps the engines of this process syncing until a stop signal.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "api/open_session.hpp"
#include "commands.hpp"
#include "connection_pick.hpp"
#include "console_text.hpp"
#include "signal_thread.hpp"
#include "status_line.hpp"
#include "store/engine_lock.hpp"

namespace zimbrel::client {
namespace {

using core::api::CoreApi;
// What the last tick printed of each connection: its status, or why it could not be opened.
using Shown = std::variant<core::events::StatusSnapshot, std::string>;
using StatusMemory = std::vector<std::pair<core::ConnectionId, Shown>>;

// Whether the stored session of a connection is one the tick leaves alone: open, and holding
// the engine lock (with its engine, or revoked), or any session of an observer.
bool settled(const CoreApi& api, const core::api::Session& stored) {
  if (stored.closed()) return false;
  return stored.engine_lock != nullptr || api.config().observer;
}

// A session that runs no engine here and is left: closed, so that whoever still holds it sees it
// gone, and released.
void let_go(const std::shared_ptr<core::api::Session>& session) {
  if (session) session->close();
}

// One connection without a usable engine here: opened engine-side when its lock is free. Another
// process holding the lock runs it and tells its own failures; a failure here is kept for the
// status lines (open_failures) and tried again at the next tick.
void open_here(CoreApi& api, const core::ConnectionId& id) {
  if (api.config().observer) {
    auto opened = core::api::open_session(api, id);
    if (opened) let_go(api.insert_session(id, std::move(*opened)));
    return;
  }
  auto taken = core::store::take_engine_lock(core::api::connection_dir(api.config().home, id));
  if (taken && !*taken) {
    api.forget_open_failure(id);
    return;
  }
  auto opened = taken ? core::api::open_session(
                            api, id, std::make_shared<core::store::EngineLock>(std::move(**taken)))
                      : core::Result<std::shared_ptr<core::api::Session>>(
                            std::unexpected(std::move(taken.error())));
  if (!opened) {
    // Nobody runs it, here or elsewhere: a read-side session kept from the start would say
    // another process does.
    let_go(api.remove_session(id));
    api.note_open_failure(id, std::move(opened.error()));
    return;
  }
  let_go(api.insert_session(id, std::move(*opened)));
}

// Opens every connection of the home folder that has no usable engine here yet: no session, a
// closed one, or a read-side one whose engine lock another process held when it opened (that
// process may have let go since; left read-side, the connection would never sync here until a
// restart). A new session is kept only when it runs its engine here. The failures of
// connections no longer in the home folder are forgotten.
void open_missing(CoreApi& api) {
  std::lock_guard hold(api.add_account_lock());
  auto ids = core::api::list_connection_ids(api.config().home);
  if (!ids) return;
  for (const auto& [id, failure] : api.open_failures()) {
    if (std::find(ids->begin(), ids->end(), id) == ids->end()) api.forget_open_failure(id);
  }
  for (const core::ConnectionId& id : *ids) {
    auto stored = api.get_session(id);
    if (stored && settled(api, **stored)) continue;
    open_here(api, id);
  }
}

// One line for each connection whose status, or failure to open, differs from the last tick's.
StatusMemory report_changes(CoreApi& api, const StatusMemory& memory) {
  StatusMemory seen;
  for (const core::ConnectionId& id : api.connection_ids()) {
    auto status = api.get_status(id);
    if (status) seen.emplace_back(id, std::move(*status));
  }
  for (auto& [id, failure] : api.open_failures()) seen.emplace_back(id, failure.text());
  std::sort(seen.begin(), seen.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Only a printed line needs them: most ticks print nothing.
  std::optional<std::vector<core::ConnectionId>> all;
  for (const auto& pair : seen) {
    if (std::find(memory.begin(), memory.end(), pair) != memory.end()) continue;
    if (!all) all = home_connection_ids(api);
    const std::string shown = shown_id(pair.first, *all);
    if (const auto* status = std::get_if<core::events::StatusSnapshot>(&pair.second)) {
      print_status_line(shown, *status);
    } else {
      write_whole(stdout, unopened_line(shown, std::get<std::string>(pair.second)));
    }
  }
  return seen;
}

// Says once of each connection whose engine another process runs (another daemon on the same
// home) that this one stands by to take it over; `announced` holds those said.
void announce_standby(CoreApi& api, std::vector<core::ConnectionId>& announced) {
  if (api.config().observer) return;
  std::optional<std::vector<core::ConnectionId>> all;
  std::vector<core::ConnectionId> standing;
  for (const core::ConnectionId& id : api.connection_ids()) {
    auto stored = api.get_session(id);
    if (!stored || (*stored)->engine_lock || (*stored)->closed()) continue;
    standing.push_back(id);
    if (std::find(announced.begin(), announced.end(), id) != announced.end()) continue;
    if (!all) all = home_connection_ids(api);
    write_whole(stdout, fmt::format("{}  standby: another process runs this connection's engine; "
                                    "this daemon takes over when it stops\n",
                                    shown_id(id, *all)));
  }
  announced = std::move(standing);
}

}  // namespace

CommandResult daemon_command(CoreApi& api, const ParsedArgs&) {
  auto channel = start_signal_thread();
  if (!channel) return std::unexpected(fmt::format("signal handling: {}", channel.error()));
  write_whole(stdout, fmt::format("syncing {} connection(s); stop with Ctrl-C or SIGTERM\n",
                                  api.list_connections().size()));
  StatusMemory memory;
  std::vector<core::ConnectionId> standby;
  announce_standby(api, standby);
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
    announce_standby(api, standby);
    memory = report_changes(api, memory);
  }
}

}  // namespace zimbrel::client
