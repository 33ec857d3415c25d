/*
 * Builds an environment lookup from a fixed map, so a test can choose what the code under test
 * sees without touching the process's real environment.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "environment.hpp"

namespace zimbrel::client::testing {

// An environment holding exactly these variables.
inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays usable after this function returns.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    // An unset variable gives nullopt, while one set to "" gives an empty string.
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace zimbrel::client::testing
