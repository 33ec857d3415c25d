// The engine works only in the sync root it started on. The root is reached by its path, so a
// folder swapped in under that path while the engine runs (a link to another account's root, a
// remount) would otherwise be read and written as this connection's: its files uploaded into
// this account's drive, this account's files downloaded into it, and every file it lacks taken
// for deleted on the server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// The folder a path leads to, links followed.
struct RootIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const RootIdentity&) const = default;
};

// The identity of the folder `root` leads to now. Failures are Io.
Result<RootIdentity> root_identity(const std::filesystem::path& root);

// Why the engine may not work in its sync root now; none when it may: the root leads to the
// folder pinned at the start and its ".zimbrel/connection" names no other connection. The
// refusals: that of the record when it names another connection (or cannot be read), InvalidInput
// "the sync folder was replaced by another folder: {root}" for another folder, Io when the root
// cannot be reached. Without a pin only the record counts. A refusal sets shared.root_refused.
std::optional<CoreError> root_refusal(EngineShared& shared);

// root_refusal as a failure, for the steps that read or write below the root.
Result<void> check_root(EngineShared& shared);

}  // namespace zimbrel::core::engine
