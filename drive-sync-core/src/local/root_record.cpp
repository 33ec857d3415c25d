/*
 * Ties a sync root to a connection through a small text record holding the connection's id. The
 * checks, the lookup and the claim all begin with read_record, and refusal_of judges whatever text
 * it finds. Two layers of answer run through the checks: the outer Result fails when the disk
 * could not be read, while the optional inside it carries the reason an id is turned away. A claim
 * goes through a temporary file that is synced, renamed into place and followed by a sync of the
 * folder.
 */
#include "local/root_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "files/beneath.hpp"
#include "files/durable.hpp"
#include "files/no_replace.hpp"

namespace zimbrel::core::local {
namespace {

const std::filesystem::path kFolder = ".zimbrel";
constexpr const char* kRecord = "connection";
constexpr const char* kTemporary = "connection.tmp";
// An id and its line feed fit; a longer record is no id anyway.
constexpr std::size_t kMostRead = 64;

// The record's text; none when there is none.
Result<std::optional<std::string>> read_record(const std::filesystem::path& root) {
  auto fd = files::open_file_beneath(root, kFolder / kRecord);
  if (!fd) {
    // Only a missing record counts as none; other errors go up, so that an unreadable record is
    // never taken for an unclaimed root.
    if (files::is_os_error(fd.error(), ENOENT)) return std::nullopt;
    return std::unexpected(std::move(fd.error()));
  }
  std::string text(kMostRead, '\0');
  std::size_t filled = 0;
  // One read may give less than asked for, so it repeats until the end of the file or 64 bytes.
  while (filled < text.size()) {
    const ssize_t n = ::read(fd->get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_errno(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, which would hide the line feed from the trimming below. An
  // empty file gives an empty text, which is still a record.
  text.resize(filled);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The record's text as the refusal shows it: an id in its usual form, anything else with bytes
// outside printable ASCII as '?'.
std::string shown_owner(const std::string& text) {
  if (auto id = Uuid::parse(text)) return id->to_string();
  std::string shown = text;
  for (char& c : shown) {
    // Where char is signed, bytes from 0x80 up are negative and the first test catches them; where
    // it is unsigned, the second does.
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return shown;
}

// Compares parsed ids, not their text. A record that does not parse, an empty one included, is
// refused.
std::optional<CoreError> refusal_of(const std::optional<std::string>& record,
                                    const ConnectionId& id) {
  if (!record) return std::nullopt;
  auto named = Uuid::parse(*record);
  if (named && *named == id) return std::nullopt;
  return CoreError::invalid_input("this folder belongs to another connection: " +
                                  shown_owner(*record));
}

Result<void> write_record_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(CoreError::io_errno(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::optional<CoreError>> root_record_refusal(const std::filesystem::path& root,
                                                     const ConnectionId& id) {
  auto record = read_record(root);
  if (!record) return std::unexpected(std::move(record.error()));
  return refusal_of(*record, id);
}

Result<std::optional<CoreError>> claimed_root_refusal(const std::filesystem::path& root,
                                                      const ConnectionId& id) {
  auto record = read_record(root);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) return refusal_of(*record, id);
  struct stat st {};
  // Follows a link at the root itself, so a link whose target is missing counts as a root not
  // there.
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(CoreError::io_errno(errno));
  }
  return replaced_root(root);
}

CoreError replaced_root(const std::filesystem::path& root) {
  return CoreError::invalid_input("the sync folder was replaced by another folder: " +
                                  root.string());
}

Result<std::optional<ConnectionId>> recorded_connection(const std::filesystem::path& root) {
  auto record = read_record(root);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::nullopt;
  auto named = Uuid::parse(**record);
  // None here does not mean the root is free: refusal_of turns every id away for such a record.
  if (!named) return std::nullopt;
  return std::optional<ConnectionId>(*named);
}

std::filesystem::path root_record_path(const std::filesystem::path& root) {
  return root / kFolder / kRecord;
}

Result<void> record_root_connection(const std::filesystem::path& root, const ConnectionId& id) {
  auto record = read_record(root);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) {
    if (auto refused = refusal_of(*record, id)) return fail(std::move(*refused));
    return {};
  }
  auto folder = files::make_dirs_beneath(root, kFolder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A temporary an interrupted write left goes first; O_EXCL then makes our own file.
  (void)::unlinkat(folder->get(), kTemporary, 0);
  files::UniqueFd fd(::openat(folder->get(), kTemporary,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(CoreError::io_errno(errno));
  Result<void> written = write_record_text(fd.get(), id.to_string() + "\n");
  // Synced before the rename, or a crash could leave the final name on a file without its text.
  if (written) written = files::sync_fd(fd.get());
  fd.reset();
  if (written) written = files::rename_noreplace(folder->get(), kTemporary, folder->get(), kRecord);
  if (!written) {
    (void)::unlinkat(folder->get(), kTemporary, 0);
    if (!files::is_os_error(written.error(), EEXIST)) return written;
    // Another writer came first: its record decides.
    auto theirs = read_record(root);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    // The record that blocked the rename has vanished again: the caller gets the EEXIST.
    if (!*theirs) return written;
    if (auto refused = refusal_of(*theirs, id)) return fail(std::move(*refused));
    return {};
  }
  // Makes the rename itself last through a crash. A failure is returned although the record
  // already stands; a later call with the same id finds it and succeeds.
  return files::sync_fd(folder->get());
}

}  // namespace zimbrel::core::local
