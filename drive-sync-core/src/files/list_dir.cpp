/*
 * Lists a folder through a directory stream on a descriptor of its own. DirReader hands out one
 * entry per call, and list_dir runs it to the end and collects the result.
 */
#include "files/list_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zimbrel::core::files {

Result<DirReader> DirReader::open(int dir) {
  // fdopendir takes the descriptor it is given; the caller keeps its own.
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return fail(CoreError::io_errno(errno));
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    // close may change errno, so the error is kept first. The descriptor is still ours, because a
    // failed fdopendir does not take it.
    const int err = errno;
    ::close(own);
    return fail(CoreError::io_errno(err));
  }
  return DirReader(stream);
}

Result<std::optional<ListedEntry>> DirReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(stream_.get());
    if (e == nullptr) {
      if (errno != 0) return fail(CoreError::io_errno(errno));
      return std::optional<ListedEntry>();
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied, as the next readdir may overwrite the entry.
    return std::optional<ListedEntry>(ListedEntry{std::string(name), e->d_type});
  }
}

// The descriptor belongs to the stream: it is valid only while the reader lives, and callers must
// not close it.
int DirReader::fd() const { return ::dirfd(stream_.get()); }

Result<std::vector<ListedEntry>> list_dir(int dir) {
  auto reader = DirReader::open(dir);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::vector<ListedEntry> out;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    // A result holding an empty optional marks the end. A read error returns above and drops the
    // entries collected so far.
    if (!*entry) return out;
    out.push_back(std::move(**entry));
  }
}

}  // namespace zimbrel::core::files
