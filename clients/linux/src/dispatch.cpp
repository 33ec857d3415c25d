#include "dispatch.hpp"

#include <array>
#include <utility>

#include "commands.hpp"
#include "usage.hpp"

namespace zimbrel::client {
namespace {

using Command = std::expected<void, std::string> (*)(core::api::CoreApi&,
                                                     std::span<const std::string>);

struct CommandEntry {
  std::string_view word;
  Command run;
};

constexpr std::array kCommands{
    CommandEntry{"add-account", add_account_command},
    CommandEntry{"link-browser", link_browser_command},
    CommandEntry{"remove-account", remove_account_command},
    CommandEntry{"list", list_command},
    CommandEntry{"status", status_command},
    CommandEntry{"daemon", daemon_command},
    CommandEntry{"run", daemon_command},
    CommandEntry{"sync-now", sync_now_command},
    CommandEntry{"pause", pause_command},
    CommandEntry{"resume", resume_command},
    CommandEntry{"mode", mode_command},
    CommandEntry{"exclusions", exclusions_command},
    CommandEntry{"pin", pin_command},
    CommandEntry{"unpin", unpin_command},
    CommandEntry{"online-only", online_only_command},
    CommandEntry{"hydrate", hydrate_command},
    CommandEntry{"free", free_command},
    CommandEntry{"search", search_command},
    CommandEntry{"conflicts", conflicts_command},
};

}  // namespace

std::expected<void, std::string> dispatch_command(core::api::CoreApi& api, std::string_view word,
                                                  std::span<const std::string> args) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.word == word) return entry.run(api, args);
  }
  std::string text = "unknown command ";
  text += word;
  text += "\n\n";
  text += usage_text();
  return std::unexpected(std::move(text));
}

}  // namespace zimbrel::client
