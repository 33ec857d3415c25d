#include "local/placeholder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "files/beneath.hpp"
#include "files/modes.hpp"
#include "local/parent_dance.hpp"
#include "values/text_cut.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::local {
namespace {

constexpr std::string_view kTempPrefix = ".~zd-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kHashDigits = 16;

constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Gives the open file F the item's length, time, attribute and, last, its mode: 000 with
// content, else `own` with write permission taken away or given back.
Result<void> fill(int fd, const store::Item& item, mode_t own) {
  if (item.size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(IoError::from_kind(std::errc::invalid_argument, "placeholder size out of range"));
  }
  while (::ftruncate(fd, static_cast<off_t>(item.size)) != 0) {
    if (errno != EINTR) return fail(CoreError::io_errno(errno));
  }
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                             timespec_from_micros(item.modified_at)};
  if (::futimens(fd, times) != 0) return fail(CoreError::io_errno(errno));
  (void)set_state_xattr(fd, kPlaceholderState);
  const mode_t mode = item.size > 0    ? 0000
                      : item.read_only ? files::read_only_mode(own)
                                       : files::writable_file_mode(own);
  if (::fchmod(fd, mode) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

// Writes the placeholder beside the existing entry `name` and renames it over the entry. An
// empty one keeps the mode of the file it replaces: what the user made private stays so.
Result<void> replace_entry(int dir, const std::string& name, const store::Item& item,
                           mode_t umask) {
  mode_t own = files::new_file_mode(umask);
  struct stat old {};
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
      (old.st_mode & 0777) != 0) {
    own = old.st_mode & 0777;
  }
  const std::string temp = temporary_placeholder_name(name);
  // A leftover of an earlier run goes first: O_EXCL then creates our own file, never opening
  // whatever stands at the name (a link included).
  (void)::unlinkat(dir, temp.c_str(), 0);
  common::UniqueFd fd(::openat(dir, temp.c_str(), kCreateFlags, 0666));
  if (!fd) return fail(CoreError::io_errno(errno));
  Result<void> done = fill(fd.get(), item, own);
  fd.reset();
  if (done && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) return {};
  if (done) done = fail(CoreError::io_errno(errno));
  (void)::unlinkat(dir, temp.c_str(), 0);
  return done;
}

// The entry `name` of `dir` as a path the l*xattr calls take without following anything: the
// folder is the one already opened.
std::string entry_at(int dir, const std::string& name) {
  return fmt::format("/proc/self/fd/{}/{}", dir, name);
}

// Whether the first `length` bytes of the open file are all written and none is zero: no hole,
// no zero byte. Reads at most kMaxOverwrittenCheck bytes; any failure answers false.
bool no_zero_below(int fd, std::uint64_t length) {
  if (length > kMaxOverwrittenCheck) return false;
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  if (hole < 0 || static_cast<std::uint64_t>(hole) < length) return false;
  std::array<char, 64 * 1024> buf{};
  std::uint64_t at = 0;
  while (at < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - at));
    const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const auto end = buf.begin() + got;
    if (std::find(buf.begin(), end, '\0') != end) return false;
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// A user's engine, not root, may not read the attributes of a file it may not read: its own
// placeholders of mode 000 among them. Such a file of its own that holds no data is taken for
// what its mode says; being no content, it loses nothing if it was not.
bool unreadable_placeholder(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & 07777) == 0 && st.st_blocks == 0 && st.st_uid == ::geteuid();
}

}  // namespace

bool nothing_written_into(std::optional<std::uint64_t> allocated, std::uint64_t size,
                          std::int64_t item_size, bool mode_000) {
  // A placeholder is made at the item's size, none when that is negative.
  return allocated == std::uint64_t{0} &&
         (mode_000 || size == static_cast<std::uint64_t>(std::max<std::int64_t>(item_size, 0)));
}

std::optional<MarkedContent> marked_content(const std::filesystem::path& root,
                                            const std::filesystem::path& path,
                                            std::int64_t item_size) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return std::nullopt;
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || !has_placeholder_mark(at->dir.get(), at->name)) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t made = static_cast<std::uint64_t>(std::max<std::int64_t>(item_size, 0));
  if (nothing_written_into(static_cast<std::uint64_t>(st.st_blocks) * 512, size, item_size,
                           (st.st_mode & 07777) == 0)) {
    return MarkedContent::Untouched;
  }
  if (made == 0) return MarkedContent::Overwritten;
  if (size == 0) return MarkedContent::WrittenInto;
  common::UniqueFd fd(
      ::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return MarkedContent::WrittenInto;
  return no_zero_below(fd.get(), std::min(size, made)) ? MarkedContent::Overwritten
                                                       : MarkedContent::WrittenInto;
}

bool has_mode_000(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto at = files::open_parent_beneath(root, path);
  struct stat st {};
  return at && ::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (st.st_mode & 07777) == 0;
}

bool has_placeholder_mark(int dir, const std::string& name) {
  std::array<char, 32> value{};
  const ssize_t got =
      ::lgetxattr(entry_at(dir, name).c_str(), kStateAttribute, value.data(), value.size());
  if (got < 0 && errno == EACCES) return unreadable_placeholder(dir, name);
  return got == static_cast<ssize_t>(kPlaceholderState.size()) &&
         std::string_view(value.data(), static_cast<std::size_t>(got)) == kPlaceholderState;
}

bool has_placeholder_mark(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto at = files::open_parent_beneath(root, path);
  return at && has_placeholder_mark(at->dir.get(), at->name);
}

Result<void> clear_state_xattr(const std::filesystem::path& root,
                               const std::filesystem::path& path) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return std::unexpected(std::move(at.error()));
  return clear_state_xattr_at(at->dir.get(), at->name);
}

Result<void> clear_state_xattr_at(int dir, const std::string& name) {
  if (::lremovexattr(entry_at(dir, name).c_str(), kStateAttribute) != 0 && errno != ENODATA) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

void unmark_users_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto at = files::open_parent_beneath(root, path);
  if (!at) return;
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return;
  }
  if ((st.st_mode & 07777) == 0) (void)files::make_writable_at(at->dir.get(), at->name);
  (void)clear_state_xattr_at(at->dir.get(), at->name);
}

Result<void> set_state_xattr(const std::filesystem::path& path, std::string_view value) {
  if (path.native().find('\0') != std::string::npos) return fail(CoreError::io_errno(EINVAL));
  if (::lsetxattr(path.c_str(), kStateAttribute, value.data(), value.size(), 0) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

Result<void> set_state_xattr(int fd, std::string_view value) {
  if (::fsetxattr(fd, kStateAttribute, value.data(), value.size(), 0) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

std::string temporary_placeholder_name(std::string_view name) {
  if (kTempPrefix.size() + name.size() + kTempSuffix.size() <= kMaxNameBytes) {
    return fmt::format("{}{}{}", kTempPrefix, name, kTempSuffix);
  }
  const std::size_t room =
      kMaxNameBytes - kTempPrefix.size() - 1 - kHashDigits - kTempSuffix.size();
  return fmt::format("{}{}-{:016x}{}", kTempPrefix, cut_at_char_boundary(name, room), fnv1a(name),
                     kTempSuffix);
}

Result<void> create_placeholder_file(const std::filesystem::path& root,
                                     const std::filesystem::path& path, const store::Item& item,
                                     mode_t umask) {
  auto at = files::open_parent_beneath(root, path);
  if (!at && files::is_os_error(at.error(), ENOENT)) {
    auto made = files::make_dirs_beneath(root, path.parent_path());
    if (!made) return std::unexpected(std::move(made.error()));
    at = files::open_parent_beneath(root, path);
  }
  if (!at) return std::unexpected(std::move(at.error()));
  ParentDance dance(at->dir.get(), needs_parent_dance(item));
  common::UniqueFd fd(::openat(at->dir.get(), at->name.c_str(), kCreateFlags, 0666));
  if (fd) return fill(fd.get(), item, files::new_file_mode(umask));
  if (errno != EEXIST) return fail(CoreError::io_errno(errno));
  return replace_entry(at->dir.get(), at->name, item, umask);
}

}  // namespace zimbrel::core::local
