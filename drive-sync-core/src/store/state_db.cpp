#include "store/state_db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "store/migrations.hpp"
#include "store/schema.hpp"

namespace zimbrel::core::store {
namespace {

// The oldest schema the read side works with; statements that touch later additions check
// the version themselves.
constexpr std::int64_t kOldestReadableSchema = 3;

constexpr int kBusyTimeoutMs = 5000;

// journal_mode and journal_size_limit answer with a row; none means the pragma did nothing.
Result<void> query_row(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->step_row();
}

Result<void> configure(Connection& conn) {
  if (auto r = conn.set_busy_timeout(kBusyTimeoutMs); !r) return r;
  if (auto r = query_row(conn, "PRAGMA journal_mode=WAL"); !r) return r;
  if (auto r = conn.execute_batch(
          "PRAGMA synchronous=NORMAL;PRAGMA cache_size=-2048;PRAGMA mmap_size=0;"
          "PRAGMA temp_store=FILE;PRAGMA wal_autocheckpoint=1000;PRAGMA foreign_keys=OFF;");
      !r) {
    return r;
  }
  return query_row(conn, "PRAGMA journal_size_limit=4194304");
}

Result<void> check_readable_version(Connection& conn) {
  auto version = read_schema_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version >= kOldestReadableSchema && *version <= kSchemaVersion) return {};
  return fail(CoreError::invalid_input(fmt::format(
      "database schema {} does not match this build ({}); start the engine process first", *version,
      kSchemaVersion)));
}

}  // namespace

Result<std::shared_ptr<StateDb>> open_state_db(const std::filesystem::path& path, bool read_side) {
  // Multi-thread mode: StateDb's mutex does the locking SQLite would otherwise do.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (!read_side) {
    flags |= SQLITE_OPEN_CREATE;
    // Made empty and private first: SQLite would make it 0644 under the umask, and it gives its
    // -wal, -shm and -journal the database's mode. Only a file that was not there is made, so
    // no descriptor this process locks through is ever closed here.
    // A name holding a NUL is left to the open below, which refuses it.
    if (path.native().find('\0') == std::string::npos) {
      const int made =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (made >= 0) ::close(made);
    }
  }
  auto conn = Connection::open(path.native(), flags);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = configure(*conn); !r) return std::unexpected(std::move(r.error()));
  auto ready = read_side ? check_readable_version(*conn) : migrate_state_db(*conn);
  if (!ready) return std::unexpected(std::move(ready.error()));
  return std::make_shared<StateDb>(std::move(*conn));
}

Result<void> truncate_wal(Tx& tx) {
  // Straight through sqlite3_exec, not the statement cache.
  return tx.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace zimbrel::core::store
