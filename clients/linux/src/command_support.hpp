#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "error_message.hpp"
#include "values/core_error.hpp"

namespace zimbrel::client {

// A core failure as a command's failure text.
inline std::unexpected<std::string> core_failure(const core::CoreError& error) {
  return std::unexpected(error_message(error));
}

// The way out of a refusal that needs the engine another process runs.
inline constexpr std::string_view kStopTheDaemon =
    "stop the daemon first (Ctrl-C where it runs, or 'systemctl --user stop "
    "zimbrel-drive.service')";

// A core failure as a command's failure text; NotEngineProcess (the engine of the connection
// runs in another process, the daemon) as `elsewhere`, which names what to do instead.
inline std::unexpected<std::string> core_failure(const core::CoreError& error,
                                                 std::string_view elsewhere) {
  if (error.kind() == core::CoreError::Kind::NotEngineProcess) {
    return std::unexpected(std::string(elsewhere));
  }
  return core_failure(error);
}

// The positional word at `index`, when there is one.
inline std::optional<std::string> optional_positional(const ParsedArgs& parsed, std::size_t index) {
  if (index < parsed.positionals.size()) return parsed.positionals[index];
  return std::nullopt;
}

}  // namespace zimbrel::client
