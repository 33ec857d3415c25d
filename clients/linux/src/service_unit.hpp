#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "environment.hpp"

namespace zimbrel::client {

inline constexpr std::string_view kUnitName = "zimbrel-drive.service";

// XDG_CONFIG_HOME/systemd/user when that variable is set (whatever its value), else
// HOME/.config/systemd/user; fails with "no home directory".
std::expected<std::filesystem::path, std::string> unit_folder(const EnvLookup& env);

// The program path as it goes after "ExecStart=". systemd expands "%" specifiers there, so every
// "%" is doubled; a path holding a backslash, a space or a double quote is put in double quotes
// with backslashes and quotes escaped. A path that a unit line cannot carry (a control character,
// or bytes that are not UTF-8) is refused with a failure text.
std::expected<std::string, std::string> quote_exec_start(std::string_view path);

// An "Environment=" line that sets `name` to `value` for the daemon, the assignment in double
// quotes with what systemd reads specially escaped ("%" doubled, backslash and double quote
// after a backslash). A value a unit line cannot carry (a control character, or bytes that are
// not UTF-8) is refused with a failure text.
std::expected<std::string, std::string> environment_line(std::string_view name,
                                                         std::string_view value);

// The whole unit file, every line ended by a line feed; `exec_start` comes from
// quote_exec_start, each of `environment` (without line end) from environment_line and goes
// before ExecStart.
std::string unit_text(std::string_view exec_start, std::span<const std::string> environment = {});

// The program the unit runs: APPIMAGE when it is an absolute path to a regular file, else
// `running_executable`.
std::filesystem::path unit_program(const EnvLookup& env,
                                   const std::filesystem::path& running_executable);

}  // namespace zimbrel::client
