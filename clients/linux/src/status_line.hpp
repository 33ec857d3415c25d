#pragma once

#include <string>
#include <string_view>

#include "events/status_snapshot.hpp"

namespace zimbrel::client {

// One connection's status: its id as shown_id() gives it, the state, the queues, conflicts,
// items and push, then "  (daemon running elsewhere)" when its engine runs in another process,
// and the last error on a second line indented by ten spaces. Ends with a line feed. The error
// text is shown through printable().
std::string status_line(std::string_view shown_id, const core::events::StatusSnapshot& status);

// The line of a connection that could not be opened, where its status line would stand: its id,
// the state error, "cannot be opened", and the failure as its last error on a second line.
std::string unopened_line(std::string_view shown_id, std::string_view failure);

// Writes status_line() to standard output as one piece; 0 or the error number of the write.
int print_status_line(std::string_view shown_id, const core::events::StatusSnapshot& status);

}  // namespace zimbrel::client
