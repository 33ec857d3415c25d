#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "command_line.hpp"

namespace zimbrel::core::api {
class CoreApi;
}

namespace zimbrel::client {

// Checks the words after `word` against the syntax of the command it names, before anything is
// opened: the usage error of a word that names no command ("unknown command {word}"), of an
// option the command does not take or of a word too many, or the parsed words.
std::expected<ParsedArgs, CommandFailure> check_command_line(std::string_view word,
                                                             std::span<const std::string> args);

// Runs the command named by `word` with its words as check_command_line parsed them.
std::expected<void, CommandFailure> dispatch_command(core::api::CoreApi& api, std::string_view word,
                                                     const ParsedArgs& args);

}  // namespace zimbrel::client
