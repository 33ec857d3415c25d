/*
 * Moves whole files between disk and memory through plain descriptors and reports failures as
 * errno values, which system_text() puts into words.
 */
#include "text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "chunking/unique_fd.hpp"
#include "error/core_error.hpp"

namespace zimbrel::client {

std::expected<std::string, int> read_text_file(const std::filesystem::path& path) {
  // Closes the descriptor on each return; errno is already copied into the result by then.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, int> write_text_file(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC empties the file at once, so a later failure leaves it short.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  // Keeps the first failure: close() still runs after it but cannot replace it.
  int err = 0;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // write() may take fewer bytes than offered; the rest goes in the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // A late write error (a full disk on some file systems) shows only here.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(err);
  return {};
}

std::string system_text(int err) { return common::IoError::from_errno(err).text(); }

}  // namespace zimbrel::client
