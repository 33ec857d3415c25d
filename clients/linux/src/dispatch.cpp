#include "dispatch.hpp"

#include <array>
#include <utility>

#include "usage.hpp"

namespace zimbrel::client {
namespace {

using Command = std::expected<void, std::string> (*)(core::api::CoreApi&,
                                                     std::span<const std::string>);

struct CommandEntry {
  std::string_view word;
  Command run;
};

// Commands join this table as they are built; until then their words are unknown.
constexpr std::array<CommandEntry, 0> kCommands{};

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
