/*
 * Tries the two plain alternatives first; the final std::get would throw std::bad_variant_access
 * if the variant held anything but a CoreError.
 */
#include "download_outcome_text.hpp"

#include <variant>

namespace zimbrel::testing {

std::string download_outcome_text(const core::engine::DownloadOutcome& outcome) {
  if (std::holds_alternative<core::engine::DownloadDone>(outcome)) return "Done";
  if (std::holds_alternative<core::engine::DownloadDefer>(outcome)) return "Defer";
  return std::get<core::CoreError>(outcome).text();
}

}  // namespace zimbrel::testing
