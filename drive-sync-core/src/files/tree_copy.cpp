/*
 * Copies files, links and whole folders through open folder descriptors and entry names.
 * copy_folder_tree resolves its paths to such descriptors, copy_folder_tree_at creates the top
 * folder, and copy_entries then handles one level and calls itself for the subfolders. Regular
 * files go through copy_file_exclusive, which opens the source, to copy_file_contents, which
 * creates, fills and syncs the new file. The first error is passed up and ends the copy; a
 * half-written file is unlinked on the way, while finished entries and created folders stay.
 */
#include "files/tree_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include "files/beneath.hpp"
#include "files/durable.hpp"
#include "files/list_dir.hpp"
#include "files/modes.hpp"
#include "files/tree_modes.hpp"

namespace zimbrel::core::files {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

// A copied folder gets its source's mode, writable for its owner so that it can be filled: a
// private folder stays private whatever the umask.
Result<void> keep_source_mode(int source, int target) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return fail(CoreError::io_errno(errno));
  if (::fchmod(target, writable_folder_mode(st.st_mode & 07777)) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

CoreError not_copyable(const std::string& name, std::string_view what) {
  return CoreError::io(IoError::from_kind(std::errc::invalid_argument,
                                          fmt::format("cannot copy {}: {}", name, what)));
}

CoreError too_deep() { return CoreError::invalid_input("folder nesting too deep"); }

// write may take fewer bytes than offered, so the rest is offered again: if 100000 of 262144 bytes
// are taken, the next round starts 100000 further on with 162144 left.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_errno(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> copy_bytes(int from, int to) {
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_errno(errno));
    if (n == 0) return {};
    // Passes on only the n bytes just read, since the buffer may hold an earlier round's data
    // beyond them. A 600 KiB file can arrive as 256, 256 and 88 KiB; the next read gives 0 and
    // ends the loop.
    if (auto written = write_all(to, buffer.data(), static_cast<std::size_t>(n)); !written) {
      return written;
    }
  }
}

Result<void> copy_link(int dir, const std::string& name, int to_dir, const std::string& to_name) {
  // readlinkat writes no terminator. It may fill PATH_MAX bytes at most, so the extra byte keeps
  // index n in range for the one added below.
  std::array<char, PATH_MAX + 1> target{};
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), PATH_MAX);
  if (n < 0) return fail(CoreError::io_errno(errno));
  target[static_cast<std::size_t>(n)] = '\0';
  // The target is copied as text, so a relative link may lead elsewhere, or nowhere, from its new
  // place.
  if (::symlinkat(target.data(), to_dir, to_name.c_str()) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

// The file type of an entry as a stat mode's S_IFMT bits: from the listing, else from lstat.
Result<mode_t> entry_format(int dir, const ListedEntry& entry) {
  switch (entry.type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_UNKNOWN:
      break;
    default:
      return S_IFIFO;  // a pipe, device or socket: all refused alike
  }
  struct stat st {};
  if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return st.st_mode & S_IFMT;
}

Result<UniqueFd> open_folder_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), kFolderFlags));
  if (!fd) return fail(CoreError::io_errno(errno));
  return fd;
}

// Copies the entries of the open folder `source` (at `depth` below the top) into the new, open
// folder `target`. Files and links first, then the subfolders are created and `target` synced,
// then each subfolder is copied. Before the last one this level's descriptors are closed, so a
// chain of nested folders holds two descriptors, not two per level.
Result<void> copy_entries(UniqueFd source, UniqueFd target, std::uint32_t depth) {
  auto entries = list_dir(source.get());
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> folders;
  for (const ListedEntry& entry : *entries) {
    auto format = entry_format(source.get(), entry);
    if (!format) return std::unexpected(std::move(format.error()));
    // Starts as success; the folder branch leaves it so, because folders are only collected here.
    Result<void> copied;
    if (*format == S_IFDIR) {
      folders.push_back(entry.name);
    } else if (*format == S_IFREG) {
      copied = copy_file_exclusive(source.get(), entry.name, target.get(), entry.name);
    } else if (*format == S_IFLNK) {
      copied = copy_link(source.get(), entry.name, target.get(), entry.name);
    } else {
      copied = fail(not_copyable(entry.name, "not a file, folder or link"));
    }
    if (!copied) return copied;
  }
  for (const std::string& name : folders) {
    // Checked per subfolder, so a folder at depth 512 is still copied with its files and links;
    // only a subfolder in it, at 513, fails.
    if (depth + 1 > kMaxTreeDepth) return fail(too_deep());
    // Private while it is filled; its own mode follows (keep_source_mode).
    if (::mkdirat(target.get(), name.c_str(), 0700) != 0) return fail(CoreError::io_errno(errno));
  }
  // By now every name of this level exists in `target`, so one sync covers them all.
  if (auto synced = sync_fd(target.get()); !synced) return synced;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto from = open_folder_at(source.get(), folders[i]);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = open_folder_at(target.get(), folders[i]);
    if (!to) return std::unexpected(std::move(to.error()));
    // Set before the recursion, whose own sync of this folder then covers the mode too.
    if (auto kept = keep_source_mode(from->get(), to->get()); !kept) return kept;
    // Both descriptors of the last subfolder are open by now, so this level's pair is no longer
    // needed. During earlier subfolders it must stay open, as the next ones are opened through it.
    if (i + 1 == folders.size()) {
      source.reset();
      target.reset();
    }
    if (auto copied = copy_entries(std::move(*from), std::move(*to), depth + 1); !copied) {
      return copied;
    }
  }
  return {};
}

}  // namespace

Result<void> copy_file_contents(int source, int to_dir, const std::string& to_name) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return fail(CoreError::io_errno(errno));
  // Refused before the target is created, so a wrong type leaves nothing behind.
  if (!S_ISREG(st.st_mode)) return fail(not_copyable(to_name, "not a regular file"));
  // Readable by the owner alone until the content is complete. O_EXCL also means that the unlink
  // below removes a name this call created, not an older file.
  UniqueFd target(::openat(to_dir, to_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return fail(CoreError::io_errno(errno));
  Result<void> done = copy_bytes(source, target.get());
  // The mode follows the content because writing can clear setuid and setgid bits, and it comes
  // before the sync so that the sync covers both.
  if (done && ::fchmod(target.get(), st.st_mode & 07777) != 0) {
    done = fail(CoreError::io_errno(errno));
  }
  if (done) done = sync_fd(target.get());
  // The unlink's own result is dropped, so the caller gets the error that stopped the copy.
  if (!done) (void)::unlinkat(to_dir, to_name.c_str(), 0);
  return done;
}

Result<void> copy_file_exclusive(int dir, const std::string& name, int to_dir,
                                 const std::string& to_name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  // copy_file_contents checks the type again on the opened descriptor, which catches an entry
  // swapped in after this look.
  if (!S_ISREG(st.st_mode)) return fail(not_copyable(name, "not a regular file"));
  // O_NONBLOCK in case a pipe took the file's place since the look.
  UniqueFd source(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!source) return fail(CoreError::io_errno(errno));
  return copy_file_contents(source.get(), to_dir, to_name);
}

Result<void> copy_folder_tree_at(int dir, const std::string& name, int to_dir,
                                 const std::string& to_name, std::uint32_t depth) {
  // The limit counts from the caller's `depth`: a start at 510 leaves room for two more levels,
  // 511 and 512.
  if (depth > kMaxTreeDepth) return fail(too_deep());
  auto source = open_folder_at(dir, name);
  if (!source) return std::unexpected(std::move(source.error()));
  if (::mkdirat(to_dir, to_name.c_str(), 0700) != 0) return fail(CoreError::io_errno(errno));
  auto target = open_folder_at(to_dir, to_name);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto kept = keep_source_mode(source->get(), target->get()); !kept) return kept;
  return copy_entries(std::move(*source), std::move(*target), depth);
}

Result<void> copy_folder_tree(const std::filesystem::path& source_root,
                              const std::filesystem::path& source,
                              const std::filesystem::path& destination_root,
                              const std::filesystem::path& destination, std::uint32_t depth) {
  // Opened before any destination folder is made, so a failure here creates nothing.
  auto from = open_parent_beneath(source_root, source);
  if (!from) return std::unexpected(std::move(from.error()));
  const std::string to_name = destination.filename().native();
  // A path ending in a slash, such as "a/b/", has an empty filename and is refused here.
  if (to_name.empty() || to_name == "." || to_name == "..") {
    return fail(CoreError::invalid_input("path without a file name"));
  }
  auto to = make_dirs_beneath(destination_root, destination.parent_path());
  if (!to) return std::unexpected(std::move(to.error()));
  auto copied = copy_folder_tree_at(from->dir.get(), from->name, to->get(), to_name, depth);
  if (!copied) return copied;
  // copy_entries syncs the folders of the copy itself; the name of the top one is an entry of this
  // parent.
  return sync_fd(to->get());
}

}  // namespace zimbrel::core::files
