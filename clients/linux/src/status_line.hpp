#pragma once

#include <string>

#include "api/connection_summary.hpp"
#include "events/status_snapshot.hpp"

namespace zimbrel::client {

// One connection's status: its first eight id characters, the state, the queues, conflicts,
// items and push, then "  (daemon running elsewhere)" when its engine runs in another process,
// and the last error on a second line indented by ten spaces. Ends with a line feed. The error
// text is shown through printable().
std::string status_line(const core::api::ConnectionSummary& summary,
                        const core::api::StatusSnapshot& status);

// Writes status_line() to standard output as one piece.
void print_status_line(const core::api::ConnectionSummary& summary,
                       const core::api::StatusSnapshot& status);

}  // namespace zimbrel::client
