#pragma once

#include <expected>
#include <string>

#include "environment.hpp"

namespace zimbrel::client {

// The account password: ZIMBREL_DRIVE_PASSWORD exactly as set (when it is UTF-8), else one line
// typed on standard input after the prompt "Password: " on standard error, with echo switched
// off by `stty -echo` and back on by `stty echo` (followed by "\n" on standard error) also when
// the read fails. Only trailing CR and LF characters are removed. A failed read, or a line that
// is not UTF-8, fails with its text.
std::expected<std::string, std::string> read_password(const EnvLookup& env);

}  // namespace zimbrel::client
