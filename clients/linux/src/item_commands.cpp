// pin, unpin, online-only, hydrate and free: an item named by its local path.
#include <fmt/format.h>

#include "api/core_api.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "connection_pick.hpp"
#include "console_text.hpp"
#include "item_path.hpp"

namespace zimbrel::client {
namespace {

using core::api::CoreApi;
using Resolved = std::pair<core::api::ConnectionSummary, core::store::Item>;

// The shared first step of the commands here: the first word becomes a connection and an item. A
// missing word and a path that leads to no item both come back as a CommandFailure, before
// anything is changed.
std::expected<Resolved, CommandFailure> path_item(const CoreApi& api, const ParsedArgs& args) {
  auto path = required_positional(args.positionals, 0, "path");
  if (!path) return std::unexpected(path.error());
  return resolve_item_path(api, *path);
}

// Shared by pin and unpin, which differ only in the value stored and print nothing on success.
// online_only_command does not use it because its message also needs the connection's mode.
CommandResult set_pin(CoreApi& api, const ParsedArgs& args, core::store::Pin pin) {
  auto target = path_item(api, args);
  if (!target) return std::unexpected(target.error());
  if (auto done = api.set_pin(target->first.id, target->second.id, pin); !done) {
    return core_failure(done.error());
  }
  return {};
}

}  // namespace

CommandResult pin_command(CoreApi& api, const ParsedArgs& args) {
  return set_pin(api, args, core::store::Pin::AlwaysLocal);
}

CommandResult unpin_command(CoreApi& api, const ParsedArgs& args) {
  // Inherit, not OnlineOnly: that choice has its own command.
  return set_pin(api, args, core::store::Pin::Inherit);
}

// The pin marks the item; its files are freed later, by the engine's own rules: said, so that
// nothing seems done that is not.
CommandResult online_only_command(CoreApi& api, const ParsedArgs& args) {
  auto target = path_item(api, args);
  if (!target) return std::unexpected(target.error());
  const auto& [connection, item] = *target;
  // Stored before any text is made, so a pin that is refused leaves no message on standard output
  // claiming otherwise.
  if (auto done = api.set_pin(connection.id, item.id, core::store::Pin::OnlineOnly); !done) {
    return core_failure(done.error());
  }
  // front() relies on path_item having succeeded, which needed a first word.
  const std::string path = printable(args.positionals.front());
  // free works only where the engine runs.
  auto session = api.get_session(connection.id);
  // A session that cannot be fetched counts as no engine here, so the advice to stop the daemon is
  // also the fallback.
  const std::string_view free_now =
      session && (*session)->engine_here()
          ? "'zimbrel-drive-client free FILE' frees one now"
          : "with the daemon stopped, 'zimbrel-drive-client free FILE' frees one now";
  // The mode comes from the summary copied while the path was resolved, not from a fresh lookup.
  if (connection.mode == core::SyncMode::AllLocal) {
    write_whole(stdout,
                fmt::format("{} is online-only, but this connection keeps every file local: its "
                            "files are freed only in save-space mode ('zimbrel-drive-client mode "
                            "{} save-space'), once they have not been used for a while; {}\n",
                            path, shown_id(connection.id, home_connection_ids(api)), free_now));
  } else {
    write_whole(stdout, fmt::format("{} is online-only: its files are freed once they have not "
                                    "been used for a while; {}\n",
                                    path, free_now));
  }
  return {};
}

// Requests the item's files, then waits only when the engine runs in this process. Otherwise
// success means the request was accepted, and the content may still be on its way.
CommandResult hydrate_command(CoreApi& api, const ParsedArgs& args) {
  auto target = path_item(api, args);
  if (!target) return std::unexpected(target.error());
  const core::ConnectionId& id = target->first.id;
  if (auto done = api.hydrate_item(id, target->second.id); !done) {
    return core_failure(done.error());
  }
  auto status = api.get_status(id);
  if (!status) return core_failure(status.error());
  // An engine elsewhere fetches the file on its own time; ours is waited for, quietly.
  if (status->engine_here) {
    // The wait names the connection, not the item, so other pending work of that connection can
    // prolong it.
    if (auto quiet = api.wait_until_synced(id); !quiet) return core_failure(quiet.error());
  }
  return {};
}

// Acts on the item at once, where online_only_command only marks it, and leaves the pin alone. The
// extra text passed on failure tells the user how to get the engine lock's holder out of the way.
CommandResult free_command(CoreApi& api, const ParsedArgs& args) {
  auto target = path_item(api, args);
  if (!target) return std::unexpected(target.error());
  if (auto done = api.free_item(target->first.id, target->second.id); !done) {
    return core_failure(
        done.error(),
        fmt::format("another process (the daemon) runs this connection's engine, and only it can "
                    "free a file now: {}, then free it here",
                    kStopTheDaemon));
  }
  return {};
}

}  // namespace zimbrel::client
