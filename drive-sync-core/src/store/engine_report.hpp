#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chunking/unique_fd.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// What the process that runs a connection's engine knows of it and the database does not hold:
// its live flags and its current error. Kept in the connection folder's "engine.report" so that
// the status another process reads agrees with the engine's own.
struct EngineReport {
  bool stopped = false;              // revoked or refused: the engine's work has ended
  bool offline = false;              // "the server cannot be reached" was reported
  bool busy = false;                 // a transfer was running when the engine last looked
  bool push = false;                 // the push channel is connected
  std::optional<std::string> error;  // the engine's current error, cut to kReportedErrorBytes

  friend bool operator==(const EngineReport&, const EngineReport&) = default;
};

// A longer current error is cut at a character boundary.
inline constexpr std::size_t kReportedErrorBytes = 2048;

// The file name in the connection folder.
inline constexpr std::string_view kEngineReportName = "engine.report";

// The engine process's end of the file, open for the engine's life. Every record is written
// over the one before it, padded to one fixed size: the file's blocks are allocated once, when it
// is made, so a report still goes out when the disk is full (the state database's may not).
class EngineReportFile {
 public:
  // Opens or makes (mode 0600) the file; never follows a link. Io errors.
  static Result<EngineReportFile> open(const std::filesystem::path& connection_folder);

  // Replaces the record. Io errors; a record half written fails its reader's check.
  Result<void> write(const EngineReport& report);

 private:
  explicit EngineReportFile(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

// The record the engine process last wrote; none when there is no file, or no whole record in it
// (one being written at the same moment is read again, a few times).
std::optional<EngineReport> read_engine_report(const std::filesystem::path& connection_folder);

}  // namespace zimbrel::core::store
