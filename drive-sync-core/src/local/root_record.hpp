// Whose a sync root is: ".zimbrel/connection" in the root holds the id of the connection that
// syncs it. A root swapped for another connection's folder (a link, a remount) is then never
// read as this connection's, where every file it knows would look deleted by the user.
#pragma once

#include <filesystem>
#include <optional>

#include "values/connection_id.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::local {

// Why `id` cannot sync `root`: InvalidInput "this folder belongs to another connection: {}"
// when the root's record names another connection (a record that is no id counts as
// another's, named by its text). None when the record names `id` or there is none (a root not
// made yet, or made before roots were recorded). Reads below the root follow no link: a
// ".zimbrel" link fails with Io, as does a record that cannot be read.
Result<std::optional<CoreError>> root_record_refusal(const std::filesystem::path& root,
                                                     const ConnectionId& id);

// Once the connection has recorded its root: root_record_refusal's refusal, and also InvalidInput
// replaced_root when the folder is there without a record. That is another folder swapped in
// while no engine ran (the empty mount point of a disk not mounted, a folder a removed connection
// left), where every file the connection knows would look deleted. A root that is not there at
// all is no refusal: it is made anew, as at the first open.
Result<std::optional<CoreError>> claimed_root_refusal(const std::filesystem::path& root,
                                                      const ConnectionId& id);

// InvalidInput "the sync folder was replaced by another folder: {root}".
CoreError replaced_root(const std::filesystem::path& root);

// The connection the root's record names; none when there is no record or it names no id.
// Failures as root_record_refusal's.
Result<std::optional<ConnectionId>> recorded_connection(const std::filesystem::path& root);

// The record itself, below `root`: removing it frees the root for any connection.
std::filesystem::path root_record_path(const std::filesystem::path& root);

// Records `id` in a root that has no record yet, making ".zimbrel" when it is missing; a root
// that has one is left as it is. Written whole or not at all (a temporary renamed into place,
// never over another record): a record that appears meanwhile naming another connection gives
// that refusal as the error.
Result<void> record_root_connection(const std::filesystem::path& root, const ConnectionId& id);

}  // namespace zimbrel::core::local
