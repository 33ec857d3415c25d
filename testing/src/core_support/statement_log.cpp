/*
 * Collects SQL text through SQLite's statement trace hook, which calls on_statement with the log
 * as its context. take() empties the collection, and statements_during() wraps this around one
 * step of a test.
 */
#include "statement_log.hpp"

#include <sqlite3.h>

#include <utility>

namespace zimbrel::testing {

// SQLite keeps the raw `this`, so the log must stay at its address until the destructor clears the
// hook, and the connection must outlive it. A connection has one trace hook, so a second log on it
// would replace the first.
StatementLog::StatementLog(core::store::Connection& conn) : conn_(conn) {
  ::sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_STMT, on_statement, this);
}

StatementLog::~StatementLog() { ::sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr); }

std::vector<std::string> StatementLog::take() {
  std::lock_guard lock(mu_);
  return std::exchange(statements_, {});
}

int StatementLog::on_statement(unsigned, void* self, void*, void* sql) {
  auto* log = static_cast<StatementLog*>(self);
  std::lock_guard lock(log->mu_);
  log->statements_.emplace_back(static_cast<const char*>(sql));
  return 0;
}

std::optional<std::vector<std::string>> statements_during(core::store::StateDb& db,
                                                          const std::function<bool()>& turn) {
  std::optional<StatementLog> log;
  {
    auto tx = db.lock();
    log.emplace(tx.connection());
  }
  // Run without the lock, so that the turn's own work can take it.
  if (!turn()) return std::nullopt;
  auto tx = db.lock();
  auto statements = log->take();
  log.reset();
  return statements;
}

}  // namespace zimbrel::testing
