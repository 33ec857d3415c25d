#include "files/durable.hpp"

#include <unistd.h>

#include <cerrno>

namespace zimbrel::core::files {

Result<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

}  // namespace zimbrel::core::files
