#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "search/search_result.hpp"

namespace zimbrel::core::api {
class CoreApi;
}

namespace zimbrel::client {

// One command of the dispatcher: the CoreApi with every connection open and the words after
// the command word. Nothing or the failure text main writes as its error line.
using CommandResult = std::expected<void, std::string>;
using CommandWords = std::span<const std::string>;

// Accounts.
CommandResult add_account_command(core::api::CoreApi& api, CommandWords words);
CommandResult link_browser_command(core::api::CoreApi& api, CommandWords words);
CommandResult remove_account_command(core::api::CoreApi& api, CommandWords words);

// Connections.
CommandResult list_command(core::api::CoreApi& api, CommandWords words);
CommandResult status_command(core::api::CoreApi& api, CommandWords words);
CommandResult pause_command(core::api::CoreApi& api, CommandWords words);
CommandResult resume_command(core::api::CoreApi& api, CommandWords words);
CommandResult mode_command(core::api::CoreApi& api, CommandWords words);
CommandResult sync_now_command(core::api::CoreApi& api, CommandWords words);
CommandResult conflicts_command(core::api::CoreApi& api, CommandWords words);
CommandResult exclusions_command(core::api::CoreApi& api, CommandWords words);
CommandResult search_command(core::api::CoreApi& api, CommandWords words);

// Items named by a local path.
CommandResult pin_command(core::api::CoreApi& api, CommandWords words);
CommandResult unpin_command(core::api::CoreApi& api, CommandWords words);
CommandResult online_only_command(core::api::CoreApi& api, CommandWords words);
CommandResult hydrate_command(core::api::CoreApi& api, CommandWords words);
CommandResult free_command(core::api::CoreApi& api, CommandWords words);

// The lines search prints for its results.
std::string search_lines(const std::vector<core::search::SearchResult>& results);

// Keeps every engine of the process running until a stop signal.
CommandResult daemon_command(core::api::CoreApi& api, CommandWords words);

}  // namespace zimbrel::client
