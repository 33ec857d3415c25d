// Running a set of fallible coroutines together until all are done or one has failed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "error/core_error.hpp"

namespace zimbrel::common {

// Runs every branch at once, all on one strand of their own (so they may share state without a
// lock), and completes when all of them have ended. The first branch to fail, with an error or an
// exception, cancels the others; its error is the result (its exception is rethrown). A branch
// ended by that cancellation counts for nothing. Cancelling the caller cancels every branch and
// waits for all of them; the call then ends as the first of them ended (operation_aborted for a
// branch that did not turn its cancellation into an error). No branch outlives the call.
boost::asio::awaitable<Result<void>> join_all_or_first_failure(
    std::vector<boost::asio::awaitable<Result<void>>> branches);

}  // namespace zimbrel::common
