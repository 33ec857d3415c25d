#include "store/db_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kNoRows = "Query returned no rows";

}  // namespace

CoreError sqlite_error(sqlite3* db, int rc) {
  DbError e;
  e.code = rc & 0xff;
  e.extended_code = rc;
  // sqlite3_errmsg describes the connection's most recent failure, which is this one as long as
  // nothing ran in between; without a handle only the code's description is left.
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (e.message.empty()) e.message = sqlite3_errstr(rc);
  return e;
}

CoreError db_condition(std::string_view message) {
  return DbError{.code = 0, .extended_code = 0, .message = std::string(message)};
}

CoreError no_rows_error() { return db_condition(kNoRows); }

bool is_no_rows(const CoreError& e) {
  const DbError* db = e.db_error();
  return db != nullptr && db->code == 0 && db->message == kNoRows;
}

Result<void> check_sqlite_version(int version_number) {
  if (version_number >= kMinSqliteVersion) return {};
  return fail(db_condition(
      fmt::format("SQLite {}.{}.{} is too old: version 3.35 or later is needed",
                  version_number / 1000000, version_number / 1000 % 1000, version_number % 1000)));
}

}  // namespace zimbrel::core::store
