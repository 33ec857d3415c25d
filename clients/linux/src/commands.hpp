#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "search/search_result.hpp"

namespace zimbrel::core::api {
class CoreApi;
}

namespace zimbrel::client {

// One command of the dispatcher: the CoreApi with every connection open and the words after
// the command word, parsed by the command's syntax. Nothing, or the failure main writes as its
// error line.
using CommandResult = std::expected<void, CommandFailure>;

// Accounts.
CommandResult add_account_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult link_browser_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult remove_account_command(core::api::CoreApi& api, const ParsedArgs& args);

// Connections.
CommandResult list_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult status_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult pause_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult resume_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult mode_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult sync_now_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult conflicts_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult exclusions_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult search_command(core::api::CoreApi& api, const ParsedArgs& args);

// Items named by a local path.
CommandResult pin_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult unpin_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult online_only_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult hydrate_command(core::api::CoreApi& api, const ParsedArgs& args);
CommandResult free_command(core::api::CoreApi& api, const ParsedArgs& args);

// The lines search prints for its results.
std::string search_lines(const std::vector<core::search::SearchResult>& results);

// Keeps every engine of the process running until a stop signal.
CommandResult daemon_command(core::api::CoreApi& api, const ParsedArgs& args);

}  // namespace zimbrel::client
