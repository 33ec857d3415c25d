#include "api/file_secret_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "chunking/unique_fd.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::api {
namespace {

using common::UniqueFd;

constexpr std::size_t kMaxKeyBytes = 128;

std::unexpected<CoreError> system_failure(int err) {
  return fail(CoreError::secret_store(IoError::from_errno(err).text()));
}

bool allowed_key_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_';
}

// A missing folder, or a file where a folder should be, holds no secret.
bool names_nothing(int err) { return err == ENOENT || err == ENOTDIR; }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The folder with its missing parents; the folder itself is made private from the start.
Result<void> make_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return system_failure(ec.value());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_failure(errno);
  return {};
}

}  // namespace

Result<std::string> secret_file_name(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) {
    return fail(CoreError::secret_store("illegal secret key"));
  }
  std::string name(key);
  for (char& c : name) {
    if (!allowed_key_byte(c)) return fail(CoreError::secret_store("illegal secret key"));
    if (c == ':') c = '_';
  }
  return name;
}

Result<std::optional<std::string>> FileSecretStore::lookup(std::string_view key) const {
  auto name = secret_file_name(key);
  if (!name) return std::unexpected(name.error());
  UniqueFd fd(::open((folder_ / *name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (names_nothing(errno)) return std::nullopt;
    return system_failure(errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!wire::is_valid_utf8(text)) {
    return fail(CoreError::secret_store("stream did not contain valid UTF-8"));
  }
  return text;
}

// Durable steps, each ending the store on failure (the descriptors close on every path):
//   1. the key's file name (nothing touched for a refused key);
//   2. the folder, created 0700, then set to 0700 whatever it was (best effort);
//   3. "{name}.new" opened without following links, truncated, set to 0600 whatever mode a
//      leftover had;
//   4. every byte written and fsync'ed;
//   5. renamed over "{name}": the only moment the key's file changes, so a crash before it
//      keeps the old secret and a crash after it the new one;
//   6. the folder fsync'ed so that the rename itself survives a power loss (best effort).
Result<void> FileSecretStore::store(std::string_view key, std::string_view secret) const {
  auto name = secret_file_name(key);
  if (!name) return std::unexpected(name.error());
  if (auto made = make_folder(folder_); !made) return made;
  UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return system_failure(errno);
  (void)::fchmod(dir.get(), 0700);

  const std::string temp = *name + ".new";
  // O_NONBLOCK: a FIFO planted under the name fails at once instead of blocking the store.
  UniqueFd file(::openat(dir.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!file) return system_failure(errno);
  if (::fchmod(file.get(), 0600) != 0) return system_failure(errno);
  if (auto written = write_all(file.get(), secret); !written) return written;
  if (int err = fsync_retrying(file.get()); err != 0) return system_failure(err);
  if (before_rename_) before_rename_();
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name->c_str()) != 0) {
    return system_failure(errno);
  }
  (void)fsync_retrying(dir.get());
  return {};
}

Result<void> FileSecretStore::clear(std::string_view key) const {
  auto name = secret_file_name(key);
  if (!name) return std::unexpected(name.error());
  if (::unlink((folder_ / *name).c_str()) != 0 && !names_nothing(errno)) {
    return system_failure(errno);
  }
  return {};
}

}  // namespace zimbrel::core::api
