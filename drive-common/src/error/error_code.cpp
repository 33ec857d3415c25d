/*
 * Converts error codes between their wire text and ErrorCode through one table, where a name's
 * index is its enumerator's number.
 */
#include "error/error_code.hpp"

#include <array>

namespace zimbrel::common {
namespace {

// Order must follow ErrorCode's values: "NOT_FOUND" sits at index 4 because NotFound is 4. An
// entry out of place would silently mistranslate in both directions.
constexpr std::array<std::string_view, 22> kWireNames = {
    "UNAUTHORIZED",      "DEVICE_REVOKED",
    "FORBIDDEN",         "READ_ONLY_SPACE",
    "NOT_FOUND",         "CONFLICT",
    "NAME_TAKEN",        "QUOTA_EXCEEDED",
    "FILE_TOO_LARGE",    "CHUNK_HASH_MISMATCH",
    "CHUNK_UNAVAILABLE", "CHUNK_GRANT_INVALID",
    "SNAPSHOT_REQUIRED", "RATE_LIMITED",
    "VALIDATION_ERROR",  "INTERNAL",
    "TOTP_REQUIRED",     "TOTP_INVALID",
    "ACCOUNT_LOCKED",    "LINK_PASSWORD_REQUIRED",
    "LINK_EXPIRED",      "UNAVAILABLE",
};

}  // namespace

ErrorCode error_code_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == text) return static_cast<ErrorCode>(i);
  }
  return ErrorCode::Unknown;
}

std::string_view error_code_name(ErrorCode code) {
  auto index = static_cast<std::size_t>(code);
  // Unknown is 22, one past the last index, 21, so it falls through.
  if (index < kWireNames.size()) return kWireNames[index];
  return "UNKNOWN";
}

}  // namespace zimbrel::common
