#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "error_message.hpp"
#include "values/core_error.hpp"

namespace zimbrel::client {

// A core failure as a command's failure text.
inline std::unexpected<std::string> core_failure(const core::CoreError& error) {
  return std::unexpected(error_message(error));
}

// The positional word at `index`, when there is one.
inline std::optional<std::string> optional_positional(const ParsedArgs& parsed, std::size_t index) {
  if (index < parsed.positionals.size()) return parsed.positionals[index];
  return std::nullopt;
}

}  // namespace zimbrel::client
