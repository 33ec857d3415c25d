#include "store/engine_lock.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "files/beneath.hpp"
#include "store/db_error.hpp"

namespace zimbrel::core::store {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// The file name as an SQLite URI, so that no byte of the path ('?', '#', '%', a leading
// "file:") is taken as URI syntax. An absolute path gets an empty authority, so a path that
// starts with "//" is not read as a host.
std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : path) {
    if (unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0f];
    }
  }
  return uri;
}

}  // namespace

Result<std::optional<EngineLock>> take_engine_lock(const std::filesystem::path& connection_folder) {
  const std::string path = (connection_folder / "engine.lock").native();
  if (path.find('\0') != std::string::npos) {
    return fail(db_condition("file name contains a nul byte"));
  }
  // Nobody else may open it: a shared lock on a descriptor another user could open would keep
  // the owner's engine from ever starting. Made private before SQLite opens it, as state.db is,
  // and never through a link; an existing one is tightened through an O_PATH descriptor, as no
  // descriptor this process may lock through can be closed here.
  const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) {
    ::close(made);
  } else if (files::UniqueFd dir(::open(connection_folder.c_str(), files::kFolderFlags)); dir) {
    struct stat st {};
    if (::fstatat(dir.get(), "engine.lock", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777) != 0600) {
      (void)files::chmod_at(dir.get(), "engine.lock", 0600);
    }
  }
  auto conn = Connection::open(file_uri(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                   SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A held lock is reported at once, never waited for.
  if (auto r = conn->set_busy_timeout(0); !r) return std::unexpected(std::move(r.error()));
  {
    auto st = conn->prepare("PRAGMA locking_mode=EXCLUSIVE");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto row = st->step_row(); !row) return std::unexpected(std::move(row.error()));
  }
  // In exclusive locking mode the write transaction's exclusive lock outlives its COMMIT and
  // lasts until the connection closes. No row is ever written.
  auto locked = conn->execute_batch(
      "BEGIN EXCLUSIVE; CREATE TABLE IF NOT EXISTS held (pid INTEGER); COMMIT;");
  if (locked) return std::optional<EngineLock>(EngineLock(std::move(*conn)));
  const DbError* db = locked.error().db_error();
  if (db != nullptr && (db->code == SQLITE_BUSY || db->code == SQLITE_LOCKED)) {
    // Held elsewhere. conn closes through SQLite, which keeps any lock this process holds.
    return std::optional<EngineLock>();
  }
  return std::unexpected(std::move(locked.error()));
}

}  // namespace zimbrel::core::store
