/*
 * Maps a command word to its handler and its accepted arguments through one constant table.
 * check_command_line uses the row to parse the words without needing a CoreApi; dispatch_command
 * looks the word up again and calls the handler with the parsed result. Nothing ties the two calls
 * together, so the caller must give both the same word, or a handler gets arguments checked
 * against another command's syntax.
 */
#include "dispatch.hpp"

#include <fmt/format.h>

#include <array>

#include "commands.hpp"

namespace zimbrel::client {
namespace {

using Command = CommandResult (*)(core::api::CoreApi&, const ParsedArgs&);

// The spans only point at their option lists, so those lists must outlive the table, as the
// namespace constants below do.
struct CommandEntry {
  std::string_view word;
  Command run;
  std::span<const std::string_view> value_options;
  std::span<const std::string_view> flags;
  // An upper bound only: a word that is missing is left to the handler, as exclusions_command does
  // with required_positional.
  std::size_t max_positionals;
};

constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 4> kAddAccountValues{"device", "root", "totp", "mode"};
constexpr std::array<std::string_view, 3> kLinkBrowserValues{"device", "root", "mode"};
constexpr std::array<std::string_view, 3> kExclusionValues{"pattern", "max-size", "folder"};
constexpr std::array<std::string_view, 1> kKeepFiles{"keep-files"};
constexpr std::array<std::string_view, 1> kWatch{"watch"};
constexpr std::array<std::string_view, 1> kWait{"wait"};

// Both the syntax check and the call read this table, so a command's row is the one place in this
// code to change its options. "daemon" and "run" are two rows with the same handler.
constexpr std::array kCommands{
    CommandEntry{"add-account", add_account_command, kAddAccountValues, kNone, 2},
    CommandEntry{"link-browser", link_browser_command, kLinkBrowserValues, kNone, 1},
    CommandEntry{"remove-account", remove_account_command, kNone, kKeepFiles, 1},
    CommandEntry{"list", list_command, kNone, kNone, 0},
    CommandEntry{"status", status_command, kNone, kWatch, 1},
    CommandEntry{"daemon", daemon_command, kNone, kNone, 0},
    CommandEntry{"run", daemon_command, kNone, kNone, 0},
    CommandEntry{"sync-now", sync_now_command, kNone, kWait, 1},
    CommandEntry{"pause", pause_command, kNone, kNone, 1},
    CommandEntry{"resume", resume_command, kNone, kNone, 1},
    CommandEntry{"mode", mode_command, kNone, kNone, 2},
    CommandEntry{"exclusions", exclusions_command, kExclusionValues, kNone, 2},
    CommandEntry{"pin", pin_command, kNone, kNone, 1},
    CommandEntry{"unpin", unpin_command, kNone, kNone, 1},
    CommandEntry{"online-only", online_only_command, kNone, kNone, 1},
    CommandEntry{"hydrate", hydrate_command, kNone, kNone, 1},
    CommandEntry{"free", free_command, kNone, kNone, 1},
    CommandEntry{"search", search_command, kNone, kNone, kAnyNumberOfWords},
    CommandEntry{"conflicts", conflicts_command, kNone, kNone, 1},
};

// Matches the whole word exactly, with no abbreviations. The pointer leads into the constant
// table, so it stays valid; null means no such command.
const CommandEntry* entry_of(std::string_view word) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

}  // namespace

std::expected<ParsedArgs, CommandFailure> check_command_line(std::string_view word,
                                                             std::span<const std::string> args) {
  const CommandEntry* entry = entry_of(word);
  if (entry == nullptr) {
    return std::unexpected(CommandFailure::usage_error(fmt::format("unknown command {}", word)));
  }
  return parse_args(args, CommandSyntax{.command = entry->word,
                                        .value_options = entry->value_options,
                                        .flags = entry->flags,
                                        .max_positionals = entry->max_positionals});
}

std::expected<void, CommandFailure> dispatch_command(core::api::CoreApi& api, std::string_view word,
                                                     const ParsedArgs& args) {
  const CommandEntry* entry = entry_of(word);
  // Repeated from check_command_line because this function can be called on its own, and entry
  // would be null below.
  if (entry == nullptr) {
    return std::unexpected(CommandFailure::usage_error(fmt::format("unknown command {}", word)));
  }
  return entry->run(api, args);
}

}  // namespace zimbrel::client
