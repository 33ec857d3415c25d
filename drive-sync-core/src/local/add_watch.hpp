#pragma once

#include <cstdint>
#include <functional>

namespace zimbrel::core::local {

// Adds one watch as inotify_add_watch does: the watch descriptor, or minus the errno.
using AddWatch = std::function<int(int inotify_fd, const char* path, std::uint32_t mask)>;

}  // namespace zimbrel::core::local
