/*
 * Prints the core's events to the console as one line each: downloads, conflicts and space changes
 * go to standard output, problems to standard error. Each line starts with a label filling 12
 * columns, so the texts after it line up across both streams. Names, paths and messages pass
 * through printable before they are written, and the connection an event belongs to is not shown.
 */
#include "console_sink.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "console_text.hpp"

namespace zimbrel::client {

std::string_view problem_label(core::events::ProblemKind kind) {
  using core::events::ProblemKind;
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // later. The kinds that break out share the label "error" with values outside the enum.
  switch (kind) {
    case ProblemKind::Offline:
      return "offline";
    case ProblemKind::QuotaExceeded:
      return "paused";
    case ProblemKind::ReadOnly:
      return "read-only";
    case ProblemKind::Preserved:
      return "kept";
    case ProblemKind::Protected:
      return "put back";
    case ProblemKind::Other:
      return "warning";
    case ProblemKind::DeviceRevoked:
    case ProblemKind::Unauthorized:
    case ProblemKind::FileTooLarge:
    case ProblemKind::ItemFailed:
      break;
  }
  return "error";
}

void ConsoleEventSink::item_downloaded(const ConnectionId&, const core::store::Item& item) {
  write_whole(stdout, fmt::format("downloaded  {}\n", printable(item.path.native())));
}

void ConsoleEventSink::conflict_recorded(const ConnectionId&,
                                         const core::events::ConflictRow& conflict) {
  write_whole(stdout, fmt::format("conflict    {} -> {}\n", printable(conflict.original_path),
                                  printable(conflict.copy_path)));
}

void ConsoleEventSink::problem(const ConnectionId&, core::events::ProblemKind kind,
                               std::string_view message) {
  // Pads the label to the width the other events have written out by hand: "offline" gets five
  // spaces.
  write_whole(stderr, fmt::format("{:<12}{}\n", problem_label(kind), printable(message)));
}

void ConsoleEventSink::space_added(const ConnectionId&, const core::events::SpaceNotice& space) {
  write_whole(stdout, fmt::format("space       {} ({})\n", printable(space.local_dir),
                                  printable(space.name)));
}

void ConsoleEventSink::space_removed(const ConnectionId&, const core::events::SpaceNotice& space) {
  write_whole(stdout, fmt::format("space gone  {} ({})\n", printable(space.local_dir),
                                  printable(space.name)));
}

}  // namespace zimbrel::client
