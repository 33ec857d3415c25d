// The mode the user gave their own version of a file that a conflict moved away from its name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The permission bits of the newest conflict copy taken from `item`'s path, while that copy is
// still a regular file there with some permission set; none otherwise. The other version then
// arrives at the name as private as the user had made the file. Runs under the caller's lock;
// errors are the database's.
Result<std::optional<mode_t>> conflict_copy_mode(store::Connection& conn,
                                                 const std::filesystem::path& sync_root,
                                                 const store::Item& item);

}  // namespace zimbrel::core::engine
