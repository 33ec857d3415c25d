#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "store/statement.hpp"
#include "store/statement_cache.hpp"
#include "values/core_error.hpp"

struct sqlite3;

namespace zimbrel::core::store {

// Idle prepared statements each connection keeps; the least recently used go beyond this.
inline constexpr std::size_t kStatementCacheCapacity = 64;

// One open SQLite connection and its statement cache. It does no locking of its own: it is
// opened in SQLite's multi-thread mode, so one thread at a time may use it (StateDb's mutex, or
// sole ownership as in EngineLock and during migration). Every failure is a Database error.
class Connection {
 public:
  // Opens `filename` with the sqlite3_open_v2 `flags` and turns extended result codes on. A
  // name holding a NUL byte, or an SQLite older than 3.35, fails before anything is opened.
  // Without SQLITE_OPEN_URI in `flags` the name is always a file name, never a URI.
  static Result<Connection> open(const std::string& filename, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();  // finalizes the cached statements and closes; no Statement may be left

  Result<void> set_busy_timeout(int milliseconds);

  // Takes the idle statement for exactly this text from the cache, or prepares it. The text
  // must hold one statement.
  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of `sql` in order; rows are ignored. Stops at the first failure.
  // Forgets newest_schema_seen().
  Result<void> execute_batch(std::string_view sql);
  // Runs the one statement of `sql`, which yields no rows, through the statement cache: for
  // statements run often, whose parsing would cost more than running them.
  Result<void> execute_cached(std::string_view sql);

  // True while a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;
  // ROLLBACK when a transaction is open; its own failure is dropped.
  void rollback_if_open();
  // Rows this connection has inserted, changed or deleted since it was opened, triggers'
  // included (rolled-back ones too): it moves whenever this connection wrote.
  std::int64_t total_changes() const;
  // Frees the page cache's pages no statement holds (sqlite3_db_release_memory); the prepared
  // statements stay. The next reads load their pages from the file again.
  void release_cache_memory();
  // Rows of queue_download this connection has inserted, changed or deleted since it was opened
  // (rolled-back ones too), counted by an update hook: it moves with every insert and update of
  // that table by this connection, and with no write of another table. Deletes SQLite makes
  // without visiting rows (a DELETE with no WHERE, a row REPLACE drops) are not counted: a
  // delete never makes a row startable.
  std::int64_t download_queue_changes() const {
    return hooked_->download_queue_changes.load(std::memory_order_relaxed);
  }
  // What "PRAGMA data_version" gave when data_version() last read it here; none before the
  // first read and after a failed one. Set by data_version() alone.
  std::optional<std::int64_t> last_data_version() const { return last_data_version_; }
  void note_data_version(std::optional<std::int64_t> version) {
    last_data_version_ = version;
    hooked_->data_version.store(version.value_or(kNoVersion), std::memory_order_release);
  }
  // last_data_version() and download_queue_changes() as any thread may read them without the
  // lock that guards the connection. A write of this connection still running may be counted or
  // not yet: a reader must be woken after each write that matters to it.
  struct Published {
    std::optional<std::int64_t> data_version;
    std::int64_t download_queue_changes = 0;
  };
  Published published() const;
  // Whether this connection saw user_version at kSchemaVersion or above (schema_at_least); a
  // batch run here forgets it, as it may set the version.
  bool newest_schema_seen() const { return newest_schema_seen_; }
  void note_newest_schema() { newest_schema_seen_ = true; }

  // Runs fn() (which returns a Result) between "BEGIN IMMEDIATE" and "COMMIT". A failed BEGIN
  // is returned as is; when fn() or COMMIT fails, the transaction is rolled back if it is still
  // open and that error returned. A failed COMMIT may leave the transaction open (deferred
  // constraints, busy), hence the check instead of trusting the outcome.
  template <typename F>
  std::invoke_result_t<F&> immediate_transaction(F&& fn);

  // Runs fn() (which returns a Result) between "BEGIN" and "COMMIT": the reads inside see one
  // state of the database and take its locks once, where each statement on its own would begin
  // and end a read transaction. Inside an open transaction fn() just runs. Errors as for
  // immediate_transaction.
  template <typename F>
  std::invoke_result_t<F&> read_transaction(F&& fn);

  // The statement cache, for callers that must see what it holds.
  const StatementCache& statement_cache() const { return *cache_; }
  // For SQLite calls the layer does not wrap.
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  void close();
  // fn() between the statement `begin` and "COMMIT", as immediate_transaction describes.
  template <typename F>
  std::invoke_result_t<F&> transaction_from(std::string_view begin, F&& fn);

  sqlite3* db_;
  static constexpr std::int64_t kNoVersion = INT64_MIN;

  // What the update hook counts and what published() gives, written under the connection's lock;
  // on the heap, as SQLite keeps its address.
  struct Hooked {
    std::atomic<std::int64_t> download_queue_changes{0};
    std::atomic<std::int64_t> data_version{kNoVersion};
  };

  // On the heap so that Statements that point at it survive moves of the Connection.
  std::unique_ptr<StatementCache> cache_;
  std::unique_ptr<Hooked> hooked_;
  std::optional<std::int64_t> last_data_version_;
  bool newest_schema_seen_ = false;
};

template <typename F>
std::invoke_result_t<F&> Connection::transaction_from(std::string_view begin, F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (auto begun = execute_cached(begin); !begun) {
    return R(std::unexpect, std::move(begun.error()));
  }
  R result = fn();
  if (!result) {
    rollback_if_open();
    return result;
  }
  auto committed = execute_cached("COMMIT");
  // Also after a COMMIT that succeeded: fn() may have left a transaction of its own open.
  rollback_if_open();
  if (!committed) return R(std::unexpect, std::move(committed.error()));
  return result;
}

template <typename F>
std::invoke_result_t<F&> Connection::immediate_transaction(F&& fn) {
  return transaction_from("BEGIN IMMEDIATE", std::forward<F>(fn));
}

template <typename F>
std::invoke_result_t<F&> Connection::read_transaction(F&& fn) {
  if (in_transaction()) return fn();
  return transaction_from("BEGIN", std::forward<F>(fn));
}

}  // namespace zimbrel::core::store
