// The statements a connection runs while the log lives, by their SQL text, for tests that count
// what a step reads. Start and end it while nothing else uses the connection.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/connection.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {

class StatementLog {
 public:
  explicit StatementLog(core::store::Connection& conn);
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // The statements run since the last take, in order (a trigger's as its "-- " comment).
  std::vector<std::string> take();

 private:
  static int on_statement(unsigned kind, void* self, void* statement, void* sql);

  core::store::Connection& conn_;
  std::mutex mu_;
  std::vector<std::string> statements_;  // guarded by mu_: the engine runs them on its threads
};

// The statements `db`'s connection runs during `turn`, with the log started and taken under the
// lock so that no statement of another step is counted; none when `turn` fails.
std::optional<std::vector<std::string>> statements_during(core::store::StateDb& db,
                                                          const std::function<bool()>& turn);

}  // namespace zimbrel::testing
