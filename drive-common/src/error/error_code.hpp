#pragma once

#include <cstdint>
#include <string_view>

namespace zimbrel::common {

// The drive server's error codes; the numbers are the in-memory values.
enum class ErrorCode : std::uint8_t {
  Unauthorized = 0,
  DeviceRevoked = 1,
  Forbidden = 2,
  ReadOnlySpace = 3,
  NotFound = 4,
  Conflict = 5,
  NameTaken = 6,
  QuotaExceeded = 7,
  FileTooLarge = 8,
  ChunkHashMismatch = 9,
  ChunkUnavailable = 10,
  ChunkGrantInvalid = 11,
  SnapshotRequired = 12,
  RateLimited = 13,
  ValidationError = 14,
  Internal = 15,
  TotpRequired = 16,
  TotpInvalid = 17,
  AccountLocked = 18,
  LinkPasswordRequired = 19,
  LinkExpired = 20,
  Unavailable = 21,
  // Every code text the client does not know; the text itself is not kept.
  Unknown = 22,
};

// Exact, case-sensitive match of a wire name; anything else (including "UNKNOWN") is Unknown.
ErrorCode error_code_from_wire(std::string_view text);
// The wire name; "UNKNOWN" for the catch-all.
std::string_view error_code_name(ErrorCode code);

}  // namespace zimbrel::common
