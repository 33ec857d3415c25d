// The client's home folder holds the file list of every connection (state.db), the locks that
// decide which process syncs (engine.lock) and the tokens: nobody but its user may read or open
// any of it, or another local user could read the list or stop the syncing with a lock of
// their own.
#pragma once

#include <filesystem>

#include "values/core_error.hpp"

namespace zimbrel::core::api {

// Creates `folder` with mode 0700 (its missing parents as usual, 0777 under the umask); an
// existing folder is left as it is. Failures are Io.
Result<void> make_private_folder(const std::filesystem::path& folder);

// Takes group and other permissions away from the home folder and what the client keeps in it:
// "connections", every connection folder and every file in it (state.db and its companions,
// engine.lock), "secrets" and its files. Nothing else is touched (the home folder keeps everyone
// else out of the rest) and no link below the home folder is followed. Gives whether anything had
// such permissions; failures are passed over.
bool make_state_private(const std::filesystem::path& home);

}  // namespace zimbrel::core::api
