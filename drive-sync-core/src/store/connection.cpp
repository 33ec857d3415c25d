/*
 * Wraps one SQLite handle with a cache of prepared statements and a few values other threads may
 * read. open() checks the library and the name, then gives the handle to a Connection, whose
 * destructor closes it. prepare() lends statements out of the cache, and they must be back before
 * the connection closes. An update hook counts writes to queue_download; that count and the
 * published data version live in a heap block, whose address stays the same when the Connection
 * moves.
 */
#include "store/connection.hpp"

#include <sqlite3.h>

#include <cassert>
#include <cctype>
#include <cstring>

#include "store/db_error.hpp"

namespace zimbrel::core::store {
namespace {

// What may follow the one statement of a prepared text.
bool only_separators(std::string_view tail) {
  // A trailing SQL comment is refused as well, since its characters are neither semicolons nor
  // white space.
  for (char c : tail) {
    if (c != ';' && std::isspace(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

Result<Connection> Connection::open(const std::string& filename, int flags) {
  if (auto version = check_sqlite_version(sqlite3_libversion_number()); !version) {
    return std::unexpected(std::move(version.error()));
  }
  if (filename.find('\0') != std::string::npos) {
    return fail(db_condition("file name contains a nul byte"));
  }
  // Debian's SQLite takes every name that starts with "file:" as a URI, asked to or not, so
  // "file:state.db?mode=memory" would open a database that never reaches the disk. A name meant
  // literally gets "./" in front, which names the same file and is no URI.
  std::string name = filename;
  if ((flags & SQLITE_OPEN_URI) == 0 && name.starts_with("file:")) name.insert(0, "./");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The error is built while the handle is still open, since it is made from that handle.
    CoreError error = sqlite_error(db, rc);
    sqlite3_close(db);  // a handle may exist even when opening failed
    return fail(std::move(error));
  }
  // From here the Connection owns the handle, so the failure return below closes it too.
  Connection conn(db);
  rc = sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  return conn;
}

Connection::Connection(sqlite3* db)
    : db_(db),
      cache_(std::make_unique<StatementCache>(kStatementCacheCapacity)),
      hooked_(std::make_unique<Hooked>()) {
  // The hook is given the Hooked block rather than `this`, which would dangle after a move.
  sqlite3_update_hook(
      db_,
      [](void* hooked, int, const char*, const char* table, sqlite3_int64) {
        if (std::strcmp(table, "queue_download") == 0) {
          static_cast<Hooked*>(hooked)->download_queue_changes.fetch_add(1,
                                                                         std::memory_order_release);
        }
      },
      hooked_.get());
}

// The source keeps a null handle, which turns its close() into a no-op. It also loses its cache
// and hook block, so it may only be destroyed or assigned to.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      hooked_(std::move(other.hooked_)),
      last_data_version_(std::exchange(other.last_data_version_, std::nullopt)),
      newest_schema_seen_(std::exchange(other.newest_schema_seen_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: closing needs the old cache to finalize its
    // statements, and the old hook block must outlive the old handle.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    hooked_ = std::move(other.hooked_);
    last_data_version_ = std::exchange(other.last_data_version_, std::nullopt);
    newest_schema_seen_ = std::exchange(other.newest_schema_seen_, false);
  }
  return *this;
}

Connection::~Connection() { close(); }

Connection::Published Connection::published() const {
  // The two values are loaded one after the other, not as one snapshot. kNoVersion marks that no
  // version is known and becomes an empty optional.
  const std::int64_t version = hooked_->data_version.load(std::memory_order_acquire);
  return {
      .data_version = version == kNoVersion ? std::nullopt : std::optional(version),
      .download_queue_changes = hooked_->download_queue_changes.load(std::memory_order_acquire)};
}

void Connection::close() {
  if (db_ == nullptr) return;
  assert(cache_->outstanding() == 0 && "a Statement outlived its connection");
  // Statements go first: sqlite3_close_v2 with any left unfinalized would only defer the close,
  // keeping the file open.
  cache_->clear();
  // Closing rolls back an open transaction and, for engine.lock, drops the file lock.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (auto cached = cache_->take(sql)) return Statement(*cache_, std::move(*cached));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  // Empty or comment-only text prepares without an error but yields no statement.
  if (stmt == nullptr) return fail(db_condition("no statement in the SQL text"));
  // SQLite stops after the first statement: "SELECT 1; SELECT 2" leaves " SELECT 2" here, which is
  // refused.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (!only_separators(rest)) {
    sqlite3_finalize(stmt);
    return fail(db_condition("more than one statement in the SQL text"));
  }
  return Statement(*cache_, cache_->adopt(sql, stmt));
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // Cleared before running, so a batch that fails halfway leaves it cleared too.
  newest_schema_seen_ = false;
  std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The low byte of an extended code is the primary one: 2067 (unique constraint) gives 19
  // (constraint).
  DbError error{.code = rc & 0xff, .extended_code = rc};
  error.message = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(error));
}

Result<void> Connection::execute_cached(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto done = st->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

void Connection::release_cache_memory() { (void)sqlite3_db_release_memory(db_); }

void Connection::rollback_if_open() {
  // Some failures make SQLite roll back by itself, and a second ROLLBACK would then be an error.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace zimbrel::core::store
