#pragma once

#include <variant>

#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The request is finished or no longer applies; the job deleted its row where it had to.
struct DownloadDone {};
// Try again shortly (the worker makes the row due in 2 s, attempts unchanged).
struct DownloadDefer {};
// What a download job returns: done, deferred, or the failure of the attempt.
using DownloadOutcome = std::variant<DownloadDone, DownloadDefer, CoreError>;

}  // namespace zimbrel::core::engine
