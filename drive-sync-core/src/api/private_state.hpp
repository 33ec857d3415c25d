// The client's home folder holds the file list of every connection (state.db), the locks that
// decide which process syncs (engine.lock) and the tokens: nobody but its user may read or open
// any of it, or another local user could read the list or stop the syncing with a lock of
// their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "values/core_error.hpp"

namespace zimbrel::core::api {

// Creates `folder` with mode 0700 (its missing parents as usual, 0777 under the umask); an
// existing folder is left as it is. Failures are Io; a folder of another user is refused with
// InvalidInput "{folder} belongs to another user".
Result<void> make_private_folder(const std::filesystem::path& folder);

// An entry make_state_private could not close to others, and why.
struct StillOpen {
  std::filesystem::path path;
  std::string reason;
};

// What make_state_private did: whether it closed anything, and the first entry it could not
// close.
struct StatePrivacy {
  bool tightened = false;
  std::optional<StillOpen> still_open;
};

// Takes group and other permissions away from the home folder and what the client keeps in it:
// "connections", every connection folder and every file in it (state.db and its companions,
// engine.lock), "secrets" and its files. Nothing else is touched (the home folder keeps everyone
// else out of the rest) and no link below the home folder is followed. Never fails: what it could
// not close is told in the answer.
StatePrivacy make_state_private(const std::filesystem::path& home);

}  // namespace zimbrel::core::api
