// What a user's write that failed left behind, for the model to record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zimbrel::scenario {

// The bytes of the regular file now at `path` (a write that failed halfway leaves some of its
// bytes), or none when no regular file stands there: the file went before or while the write
// ran, and nothing was written.
std::optional<std::string> left_by_failed_write(const std::filesystem::path& path);

}  // namespace zimbrel::scenario
