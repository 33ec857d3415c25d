#pragma once

#include <boost/asio/awaitable.hpp>

namespace zimbrel::core::engine {

struct RunLoop;

// The engine's complete pull, a step of the run-loop task: list_and_reconcile_spaces (a
// failure is reported and ends the pass there); the offline state and last error cleared;
// pull_space of every listed space in order, each failure reported, the pass ending when the
// engine was stopped meanwhile; the loop's last-pass instant written; start_full_scan when
// `scan_after` or a space finished its first sync; rescan_and_wake; the index snippets. The
// server steps and scans go through loop.actions. Never fails.
boost::asio::awaitable<void> run_full_pass(RunLoop& loop, bool scan_after);

}  // namespace zimbrel::core::engine
