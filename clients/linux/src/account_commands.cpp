// add-account, link-browser and remove-account.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "api/core_api.hpp"
#include "api/file_secret_store.hpp"
#include "child_process.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "connection_pick.hpp"
#include "console_text.hpp"
#include "device_name.hpp"
#include "environment.hpp"
#include "password.hpp"
#include "status_line.hpp"

namespace zimbrel::client {
namespace {

using core::api::CoreApi;

// The --mode of the link commands; none without the option.
std::expected<std::optional<core::SyncMode>, std::string> link_mode(const ParsedArgs& parsed) {
  // Three results are possible: no option gives an empty optional, a known word its mode, and any
  // other word an error. Callers therefore check the outer result first and pass the inner
  // optional on as it is.
  auto word = option_value(parsed.options, "mode");
  if (!word) return std::nullopt;
  if (*word == "all-local") return core::SyncMode::AllLocal;
  if (*word == "save-space") return core::SyncMode::SaveSpace;
  return std::unexpected(fmt::format("unknown mode {}", *word));
}

// Told once the words are known to be right, before anything is linked: where the token goes
// when no keyring keeps it.
void note_private_token_file(const CoreApi& api) {
  // The cast gives null for any other kind of secret store, and then nothing is printed.
  if (dynamic_cast<const core::api::FileSecretStore*>(api.secret_store().get()) == nullptr) return;
  write_whole(stderr,
              "note: no Secret Service found; the device token is kept in a private file (0600) "
              "in " +
                  printable(api.config().home.string()) + "\n");
}

std::optional<std::filesystem::path> root_option(const ParsedArgs& parsed) {
  if (auto root = option_value(parsed.options, "root")) return std::filesystem::path(*root);
  return std::nullopt;
}

// What the user sees once a connection is made: where it syncs, the first sync (the engine runs
// in this process), its status. A failure here leaves the connection linked.
CommandResult report_linked(CoreApi& api, const core::ConnectionId& id) {
  // Email and sync root are read back from the stored connection, not taken from the request,
  // whose root is empty when --root was not given.
  auto connection = find_connection(api, id.to_string());
  if (!connection) return std::unexpected(connection.error());
  write_whole(stdout, fmt::format("linked {} as {}\nsync root: {}\n", printable(connection->email),
                                  id.to_string(), printable(connection->sync_root.string())));
  write_whole(stdout, "initial sync ...\n");
  // Blocks until the first sync is through, so the status printed below describes the state after
  // it.
  if (auto quiet = api.wait_until_synced(id); !quiet) return core_failure(quiet.error());
  auto status = api.get_status(id);
  if (!status) return core_failure(status.error());
  print_status_line(shown_id(id, home_connection_ids(api)), *status);
  write_whole(stdout,
              "keep it in sync: 'zimbrel-drive-client service install' (at every login) or "
              "'zimbrel-drive-client daemon'\n");
  return {};
}

}  // namespace

// Links with an email and password. The mode, server and email are checked before the password is
// read, so a mistyped command fails without asking for it. The request is filled only when every
// part is there, and add_account is the one call that links.
CommandResult add_account_command(CoreApi& api, const ParsedArgs& args) {
  auto mode = link_mode(args);
  if (!mode) return std::unexpected(mode.error());
  // The same snapshot of the environment serves both the device name and the password.
  const EnvLookup env = process_environment();
  core::api::AddAccountRequest request;
  request.device_name = default_device_name(option_value(args.options, "device"), env);
  auto server = required_positional(args.positionals, 0, "server");
  if (!server) return std::unexpected(server.error());
  auto email = required_positional(args.positionals, 1, "email");
  if (!email) return std::unexpected(email.error());
  note_private_token_file(api);
  auto password = read_password(env);
  if (!password) return std::unexpected(password.error());
  // The strings are moved out of their results, so server, email and password must not be read
  // after this point.
  request.server_url = std::move(*server);
  request.email = std::move(*email);
  request.password = std::move(*password);
  // Stays empty without --totp.
  request.totp = option_value(args.options, "totp");
  request.sync_root = root_option(args);
  request.mode = *mode;
  auto id = api.add_account(request);
  if (!id) return core_failure(id.error());
  return report_linked(api, *id);
}

// Links through a browser, so neither email nor password is asked for here. It starts a flow,
// shows its code and page, then polls that flow until it is linked, denied or expired, or a poll
// fails.
CommandResult link_browser_command(CoreApi& api, const ParsedArgs& args) {
  auto mode = link_mode(args);
  if (!mode) return std::unexpected(mode.error());
  auto server = required_positional(args.positionals, 0, "server");
  if (!server) return std::unexpected(server.error());
  note_private_token_file(api);
  core::api::DeviceFlowRequest request;
  request.server_url = std::move(*server);
  request.device_name =
      default_device_name(option_value(args.options, "device"), process_environment());
  request.sync_root = root_option(args);
  request.mode = *mode;
  auto flow = api.start_device_flow(request);
  if (!flow) return core_failure(flow.error());
  // Printed before the browser is started, so the user has the code at hand to compare with the
  // page.
  write_whole(stdout, fmt::format("Open this page, sign in and check that it shows the code {}:\n"
                                  "  {}\n",
                                  printable(flow->user_code), printable(flow->verification_url)));
  // The user can open the printed link by hand when no browser starts.
  (void)start_detached(ChildCommand{"xdg-open", {flow->verification_url}, {}});
  write_whole(stdout, "waiting for approval (Ctrl-C to stop) ...\n");
  // There is no time limit of its own here: the wait ends with an outcome other than Pending, with
  // a failed poll, or when the user stops the program.
  for (;;) {
    auto outcome = api.poll_pending_flow(flow->flow_id);
    if (!outcome) return core_failure(outcome.error());
    using Kind = core::api::DeviceFlowOutcome::Kind;
    switch (outcome->kind) {
      case Kind::Pending:
        // The pause keeps polls at least two seconds apart. The `continue` belongs to the outer
        // loop, not to the switch.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        continue;
      case Kind::Linked:
        // The connection is dereferenced unchecked, so a Linked outcome has to carry one.
        return report_linked(api, *outcome->connection);
      case Kind::Denied:
        return std::unexpected("denied in the browser");
      case Kind::Expired:
        return std::unexpected("the code expired; run link-browser again");
    }
  }
}

// Finds out first who runs the engine, then removes, and uses that answer only to word a failure
// better.
CommandResult remove_account_command(CoreApi& api, const ParsedArgs& args) {
  auto connection = named_connection(api, args.positionals);
  if (!connection) return std::unexpected(connection.error());
  // Read before the removal closes it: whether another process (the daemon) runs the engine. The
  // session is let go at once: the removal needs it held by nobody else.
  const bool elsewhere = [&] {
    // True only when a session was obtained and it holds no engine lock. If get_session fails the
    // answer is false, and a failed removal is then reported as the plain core error.
    auto session = api.get_session(connection->id);
    return session && !(*session)->engine_lock;
  }();
  if (auto done = api.remove_account(connection->id, has_keep_files(args.options)); !done) {
    // Both conditions are needed: FileInUse alone can have another cause, and an engine elsewhere
    // does not explain other errors. Only together do they justify telling the user to stop the
    // daemon.
    if (elsewhere && done.error().kind() == core::CoreError::Kind::FileInUse) {
      return std::unexpected(fmt::format(
          "another process (the daemon) runs this connection's engine: {}, then remove the "
          "account",
          kStopTheDaemon));
    }
    return core_failure(done.error());
  }
  // The id comes from the record looked up before the removal, so it can still be printed.
  write_whole(stdout, fmt::format("removed {}\n", connection->id.to_string()));
  return {};
}

}  // namespace zimbrel::client
