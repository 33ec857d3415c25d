#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "store/connection.hpp"
#include "store/statement.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// A held StateDb lock: the only way to the connection. Statement functions take the Connection a
// Tx hands out (a few take the Tx), so the caller holds the lock while they run, and none begins a
// transaction of its own unless its contract says so. A name ending in `_locked` needs the caller
// to hold the lock; a function that takes the lock itself takes the StateDb and has no such
// suffix (`lock_and_...` where its name could mislead, as the queues' one-statement deletes).
// Statements prepared through it must be gone before it is. Move-only; unlocks when destroyed.
// Never keep one across a network wait.
class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;

  Result<Statement> prepare(std::string_view sql) { return conn_->prepare(sql); }
  Result<void> execute_batch(std::string_view sql) { return conn_->execute_batch(sql); }
  bool in_transaction() const { return conn_->in_transaction(); }

  // fn() between "BEGIN IMMEDIATE" and "COMMIT", rolled back on failure (see Connection).
  template <typename F>
  std::invoke_result_t<F&> immediate_transaction(F&& fn) {
    return conn_->immediate_transaction(std::forward<F>(fn));
  }

  // fn() between "BEGIN" and "COMMIT", for reads (see Connection).
  template <typename F>
  std::invoke_result_t<F&> read_transaction(F&& fn) {
    return conn_->read_transaction(std::forward<F>(fn));
  }

  Connection& connection() { return *conn_; }

 private:
  friend class StateDb;
  Tx(std::unique_lock<std::mutex> lock, Connection& conn) : lock_(std::move(lock)), conn_(&conn) {}

  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

// A connection's state.db: one SQLite connection behind one mutex, shared by reference counting
// among the process's operations on that connection and its engine's tasks. Whoever needs the
// database holds the lock for the whole of its work: one statement or one whole transaction.
class StateDb {
 public:
  explicit StateDb(Connection conn) : conn_(std::move(conn)) {}
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // Blocks until the mutex is free.
  Tx lock() { return Tx(std::unique_lock(mu_), conn_); }

  // The connection's published counters, read without the mutex (Connection::published).
  Connection::Published published() const { return conn_.published(); }

  // The lock when the mutex is free now; none when someone holds it.
  std::optional<Tx> try_lock() {
    std::unique_lock held(mu_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Tx(std::move(held), conn_);
  }

  // Locks, then runs fn(tx) between "BEGIN IMMEDIATE" and "COMMIT"; fn returns a Result.
  template <typename F>
  std::invoke_result_t<F&, Tx&> transaction(F&& fn) {
    Tx tx = lock();
    return tx.immediate_transaction([&] { return fn(tx); });
  }

 private:
  std::mutex mu_;
  Connection conn_;  // guarded by mu_
};

// Opens a connection's state.db. Engine side (read_side false): creates a missing file and
// migrates to the current schema; only while holding the connection's EngineLock, or while
// creating the connection. Read side: never creates or migrates, accepts schema versions 3 to
// kSchemaVersion and fails with InvalidInput for others. Other failures are Database errors.
Result<std::shared_ptr<StateDb>> open_state_db(const std::filesystem::path& path, bool read_side);

// Copies the write-ahead log into the database and truncates it; the result row is ignored.
Result<void> truncate_wal(Tx& tx);

}  // namespace zimbrel::core::store
