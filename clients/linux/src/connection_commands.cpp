// list, status, pause, resume, mode, sync-now and conflicts.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/commands.hpp"
#include "api/core_api.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "connection_pick.hpp"
#include "console_text.hpp"
#include "status_line.hpp"
#include "text_file.hpp"

namespace zimbrel::client {
namespace {

using core::api::CoreApi;

// The choice is made in full before anything changes, so a prefix that matches nothing pauses
// nothing. The loop stops at the first connection that fails; those before it keep their new state
// and those after it are not touched.
CommandResult set_paused_each(CoreApi& api, const ParsedArgs& args, bool paused) {
  auto chosen = select_connections(api, optional_positional(args, 0));
  if (!chosen) return std::unexpected(chosen.error());
  for (const ConnectionSummary& c : *chosen) {
    if (auto done = api.set_paused(c.id, paused); !done) return core_failure(done.error());
  }
  return {};
}

// The session of a command that needs one open: FileInUse once it is being removed.
core::Result<std::shared_ptr<core::api::Session>> usable(CoreApi& api,
                                                         const core::ConnectionId& id) {
  auto session = api.get_session(id);
  if (!session) return std::unexpected(session.error());
  if ((*session)->closed()) return std::unexpected(core::CoreError::file_in_use());
  return session;
}

}  // namespace

CommandResult list_command(CoreApi& api, const ParsedArgs&) {
  for (const ConnectionSummary& c : api.list_connections()) {
    write_whole(stdout, fmt::format("{}  {}  {}  {}  {}\n", c.id.to_string(), printable(c.email),
                                    printable(c.server_url),
                                    c.mode == core::SyncMode::AllLocal ? "all_local" : "save_space",
                                    printable(c.sync_root.string())));
  }
  // The lines stay what scripts read; a connection without a session is named as the failure.
  if (auto failed = unopened_connections(api); !failed.empty()) {
    return std::unexpected(unopened_text(failed));
  }
  return {};
}

// Each round of the loop chooses, reads and prints anew, so nothing is carried over from one
// second to the next. While watching, the loop ends only through a failure: a prefix that no
// longer picks one connection, a status that cannot be read, or a write that fails.
CommandResult status_command(CoreApi& api, const ParsedArgs& args) {
  const bool watch = has_option(args.options, "watch");
  const std::optional<std::string> prefix = optional_positional(args, 0);
  for (;;) {
    auto chosen = select_connections(api, prefix);
    if (!chosen) return std::unexpected(chosen.error());
    // Includes the ids of connections that are not open, so that a shortened id printed here
    // cannot also be the beginning of one of theirs.
    const std::vector<core::ConnectionId> all = home_connection_ids(api);
    // Every connection's line in id order: one that could not be opened says why where its
    // status would stand (a prefix naming one alone has failed above).
    std::vector<std::pair<core::ConnectionId, std::string>> lines;
    for (const ConnectionSummary& c : *chosen) {
      auto status = api.get_status(c.id);
      if (!status) return core_failure(status.error());
      lines.emplace_back(c.id, status_line(shown_id(c.id, all), *status));
    }
    // Holds the shortened ids alone, for the failure text after the lines are out.
    std::vector<std::string> unopened;
    if (!prefix) {
      for (const auto& [id, failure] : unopened_connections(api)) {
        unopened.push_back(shown_id(id, all));
        lines.emplace_back(id, unopened_line(unopened.back(), failure));
      }
    }
    // Pairs compare by id first, which puts the lines of unopened connections among those of the
    // open ones instead of after them.
    std::sort(lines.begin(), lines.end());
    for (const auto& [id, line] : lines) {
      // Nobody reads any more (a pager quit, `| head`): the watch ends there.
      if (const int err = write_whole(stdout, line); err != 0) {
        return std::unexpected("cannot write to standard output: " + system_text(err));
      }
    }
    // Only a single run fails for unopened connections, and only after every line is printed. A
    // watch shows their lines again each second and goes on.
    if (!watch && !unopened.empty()) {
      return std::unexpected(fmt::format("{} {} cannot be opened",
                                         unopened.size() == 1 ? "connection" : "connections",
                                         fmt::join(unopened, ", ")));
    }
    if (!watch) return {};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

CommandResult pause_command(CoreApi& api, const ParsedArgs& args) {
  return set_paused_each(api, args, true);
}

CommandResult resume_command(CoreApi& api, const ParsedArgs& args) {
  return set_paused_each(api, args, false);
}

CommandResult mode_command(CoreApi& api, const ParsedArgs& args) {
  // The connection is settled before the mode word is looked at: with no words at all the failure
  // is about the missing connection, not the missing mode.
  auto connection = named_connection(api, args.positionals);
  if (!connection) return std::unexpected(connection.error());
  auto word = required_positional(args.positionals, 1, "mode");
  if (!word) return std::unexpected(word.error());
  // Stays false only for "all-local"; any other word than the two leaves the command before
  // set_mode is reached.
  bool save_space = false;
  if (*word == "save-space") {
    save_space = true;
  } else if (*word != "all-local") {
    return std::unexpected(fmt::format("unknown mode {}: use all-local or save-space", *word));
  }
  if (auto done = api.set_mode(connection->id, save_space); !done) {
    return core_failure(done.error());
  }
  return {};
}

CommandResult sync_now_command(CoreApi& api, const ParsedArgs& args) {
  const bool wait = has_option(args.options, "wait");
  auto chosen = select_connections(api, optional_positional(args, 0));
  if (!chosen) return std::unexpected(chosen.error());
  // Connections are handled one after the other. With --wait the second is not told to sync until
  // the first has gone quiet, and a failure on one leaves the later ones without the command.
  for (const ConnectionSummary& c : *chosen) {
    auto session = usable(api, c.id);
    if (!session) return core_failure(session.error());
    if (auto sent = core::api::send_command(**session, core::store::CommandKind::SyncNow); !sent) {
      return core_failure(sent.error());
    }
    // Without --wait the command is done with this connection as soon as the request is sent;
    // nothing is printed and the outcome of the sync is not reported.
    if (!wait) continue;
    // Two layers of result: an error means the wait itself could not be done, while a false value
    // means it ended with the sync still going on.
    auto quiet = api.wait_until_synced(c.id);
    if (!quiet) {
      return core_failure(quiet.error(),
                          "sync-now went to the daemon, which runs this connection's engine; only "
                          "it can wait for the sync: follow it with 'zimbrel-drive-client status "
                          "--watch'");
    }
    // The status is printed before the false value is turned into a failure, so the user sees how
    // far the connection got even when the wait ran out.
    auto status = api.get_status(c.id);
    if (!status) return core_failure(status.error());
    print_status_line(shown_id(c.id, home_connection_ids(api)), *status);
    if (!*quiet) return std::unexpected("still syncing after one hour");
  }
  return {};
}

CommandResult conflicts_command(CoreApi& api, const ParsedArgs& args) {
  auto chosen = select_connections(api, optional_positional(args, 0));
  if (!chosen) return std::unexpected(chosen.error());
  // Each connection's conflicts are written before the next connection is looked at, so a failure
  // further on leaves the earlier lines printed.
  for (const ConnectionSummary& c : *chosen) {
    auto session = usable(api, c.id);
    if (!session) return core_failure(session.error());
    // list_conflicts takes the database lock itself; holding it here too would deadlock.
    auto rows = api.list_conflicts(c.id);
    if (!rows) return core_failure(rows.error());
    // Gathered into one text and written with one call; a connection without conflicts adds
    // nothing to the output.
    std::string lines;
    for (const core::events::ConflictRow& row : *rows) {
      lines += fmt::format("{}  {}  {} -> {}\n", row.id, core::events::fmt_conflict_kind(row.kind),
                           printable(row.original_path), printable(row.copy_path));
    }
    write_whole(stdout, lines);
  }
  return {};
}

}  // namespace zimbrel::client
