// The offset of local time from UTC, for the date and time in conflict-copy names.
#pragma once

#include <cstdint>
#include <filesystem>

#include "values/timestamp.hpp"

namespace zimbrel::core::localtime {

// Called from any thread. Never fails: whatever goes wrong gives 0 (UTC).
class LocalOffset {
 public:
  virtual ~LocalOffset() = default;
  // Seconds east of UTC at the instant `at`.
  virtual std::int32_t local_utc_offset(Micros at) const = 0;
};

// The system's zone: a TZif file (versions 1 to 4) read again on every call, with the POSIX
// rule of its footer for instants past its table. The TZ environment variable plays no part.
class LocalZone final : public LocalOffset {
 public:
  // The system reads /etc/localtime; a test passes a zone file of its own.
  explicit LocalZone(std::filesystem::path file = "/etc/localtime") : file_(std::move(file)) {}

  std::int32_t local_utc_offset(Micros at) const override;

 private:
  std::filesystem::path file_;  // constant after construction
};

}  // namespace zimbrel::core::localtime
