// The full pass owed after a failure. A pull that failed leaves changes that no push event
// announces again, and a state-database error may have dropped what the engine noticed meanwhile
// (a new local file, a page of changes, a transfer's outcome): the pass runs again with the
// normal backoff whatever the push channel does, after a database error with a full local scan.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/base/engine_context.hpp"
#include "runtime/clock.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// A full pass owed after a failed pull or a database error: the run loop's book, kept by the loop
// and by the full pass as it goes. The functions below take the engine's context for its clock.
struct PassRetry {
  std::uint32_t failures = 0;                   // owed passes in a row, for the backoff
  std::optional<common::Clock::TimePoint> due;  // none: no pass owed
  bool scan = false;                            // a full local scan goes with it
};

// A pass failed with `error`: one is owed, due after the backoff of the failures in a row (never
// sooner than the server's Retry-After). One already owed keeps its time. A database error asks
// for the scan too; a cancellation owes nothing.
void owe_pass(PassRetry& owed, const EngineContext& context, const CoreError& error);

// A database error reported since by any of the engine's tasks owes a pass with a scan.
void owe_pass_for_database(PassRetry& owed, const EngineContext& context);

// Whether a pass owed for a database error is still to come: until it runs, a pull for a push
// event or a scan of changed paths would fail as it did (a full disk), each one making and
// removing the entries of a page of changes, so they are left to that pass and its full scan.
bool waiting_for_database(PassRetry& owed, const EngineContext& context);

// Whether the owed pass is due now; when it is, it is taken (no longer due). Its full local scan,
// when one is owed, is owed.scan.
bool take_owed_pass(PassRetry& owed, const EngineContext& context);

// A pass ended without a failed listing or pull; `scanned`: it ran a full local scan. Nothing is
// owed any more, unless a database error came in meanwhile or the scan owed did not run (it is
// then due at once).
void pass_settled(PassRetry& owed, const EngineContext& context, bool scanned);

}  // namespace zimbrel::core::engine
