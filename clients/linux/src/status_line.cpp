/*
 * Turns one connection's status, or the failure to open it, into text of one or two lines;
 * print_status_line() sends the former to standard output.
 */
#include "status_line.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "console_text.hpp"

namespace zimbrel::client {

std::string status_line(std::string_view shown_id, const core::events::StatusSnapshot& status) {
  std::string state(core::events::fmt_engine_state(status.state));
  // Lowercases only A to Z, without asking the locale; other bytes pass unchanged.
  for (char& c : state) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string last_error =
      status.last_error ? "\n          last error: " + printable(*status.last_error) : "";
  // The state is padded to eight columns and the counts right-aligned in four; a longer value
  // widens its field and is never cut.
  return fmt::format(
      "{}  {:8} up {:>4} ({} B)  down {:>4} ({} B)  conflicts {}  items {}  push {}{}{}\n",
      shown_id, state, status.uploads, status.upload_bytes, status.downloads, status.download_bytes,
      status.conflicts, status.items, status.push ? "on" : "off",
      status.engine_here ? "" : "  (daemon running elsewhere)", last_error);
}

std::string unopened_line(std::string_view shown_id, std::string_view failure) {
  return fmt::format("{}  {:8} cannot be opened\n          last error: {}\n", shown_id, "error",
                     printable(failure));
}

int print_status_line(std::string_view shown_id, const core::events::StatusSnapshot& status) {
  return write_whole(stdout, status_line(shown_id, status));
}

}  // namespace zimbrel::client
