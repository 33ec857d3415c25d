#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zimbrel::core::api {
class CoreApi;
}

namespace zimbrel::client {

// Runs the command named by `word` with the words after it. A word that names no command fails
// with "unknown command {word}\n\n{usage}".
std::expected<void, std::string> dispatch_command(core::api::CoreApi& api, std::string_view word,
                                                  std::span<const std::string> args);

}  // namespace zimbrel::client
