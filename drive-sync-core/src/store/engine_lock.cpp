#include "store/engine_lock.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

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
  auto conn = Connection::open(file_uri(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                   SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Nobody else may open it: a shared lock on a descriptor another user could open would keep
  // the owner's engine from ever starting. By name, as no descriptor of it may be closed here.
  (void)::chmod(path.c_str(), 0600);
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
