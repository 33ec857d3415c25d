#include "files/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zimbrel::core::files {

Result<std::vector<ListedEntry>> list_dir(int dir) {
  // fdopendir takes the descriptor it is given; the caller keeps its own.
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return fail(CoreError::io_errno(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(own), &::closedir);
  if (!stream) {
    const int err = errno;
    ::close(own);
    return fail(CoreError::io_errno(err));
  }
  std::vector<ListedEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return fail(CoreError::io_errno(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  return out;
}

}  // namespace zimbrel::core::files
