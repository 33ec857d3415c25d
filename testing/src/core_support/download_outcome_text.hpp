// A download job's outcome as a test compares it.
#pragma once

#include <string>

#include "engine/downloads/download_outcome.hpp"

namespace zimbrel::testing {

// "Done", "Defer", or the error's text.
std::string download_outcome_text(const core::engine::DownloadOutcome& outcome);

}  // namespace zimbrel::testing
