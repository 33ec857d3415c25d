#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "store/connection_record.hpp"
#include "store/engine_lock.hpp"
#include "store/state_db.hpp"
#include "values/connection_id.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {
struct EngineHandle;
struct StatusReadCache;
}  // namespace zimbrel::core::engine

namespace zimbrel::core::api {

// One opened connection, shared by the registry and by operations in progress. Opened
// engine-side with an engine, engine-side without one (revoked, or its sync root refused), or
// read-side; it never changes from one to another. Releasing it stops no engine: the engine's
// own record keeps the lock and the database alive until its tasks let go.
class Session {
 public:
  Session(ConnectionId id, store::ConnectionRecord record, std::shared_ptr<store::StateDb> db,
          std::shared_ptr<engine::EngineHandle> engine,
          std::shared_ptr<store::EngineLock> engine_lock,
          std::optional<CoreError> refusal = std::nullopt)
      : id(id),
        record(std::move(record)),
        db(std::move(db)),
        engine(std::move(engine)),
        engine_lock(std::move(engine_lock)),
        refusal(std::move(refusal)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Constant after construction.
  const ConnectionId id;
  const store::ConnectionRecord record;  // as loaded when the session opened
  const std::shared_ptr<store::StateDb> db;
  // Present exactly when this process runs the connection's engine.
  const std::shared_ptr<engine::EngineHandle> engine;
  // Present when this process holds the connection's engine lock (also when revoked).
  const std::shared_ptr<store::EngineLock> engine_lock;
  // Why no engine runs for the connection: its sync root, resolved when the session opened,
  // overlapped another connection's or the home folder (a folder replaced by a link since), or
  // its record names another connection.
  const std::optional<CoreError> refusal;

  bool engine_here() const { return engine != nullptr; }

  // Guarded by status_mu: what the last status of the engine here read, reused while
  // the database is unchanged (made on first use).
  std::mutex status_mu;
  std::shared_ptr<engine::StatusReadCache> status_reads;

  // Set once before the connection is taken apart; never cleared. What was done before the
  // close is seen by whoever sees it closed.
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace zimbrel::core::api
