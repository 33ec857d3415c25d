/*
 * Builds and inspects test databases from outside the store code by running the sqlite3 command
 * line tool, and reads single values through a Connection. build_fixture and shell_user_version
 * both go through sqlite3_shell, which passes SQL and results in files beside the database.
 * Problems are reported as test failures; only open_plain ends the process.
 */
#include "store_fixtures.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "store/schema.hpp"

namespace zimbrel::core::store::testing {
namespace {

// Within single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.native()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string sqlite3_shell(const std::filesystem::path& db, std::string_view sql) {
  const std::filesystem::path input = db.native() + ".shell-in.sql";
  const std::filesystem::path output = db.native() + ".shell-out.txt";
  const std::filesystem::path errors = db.native() + ".shell-err.txt";
  // The temporary stream is destroyed at the end of this statement, so the SQL is flushed and
  // closed before the shell reads it.
  std::ofstream(input) << sql;
  const std::string command = "sqlite3 -bail -batch " + quoted(db) + " < " + quoted(input) + " > " +
                              quoted(output) + " 2> " + quoted(errors);
  const int status = std::system(command.c_str());
  std::string out = read_all(output);
  const std::string err = read_all(errors);
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  std::filesystem::remove(errors);
  // Checked after the files are removed, so a failure leaves none behind; -bail makes the first
  // SQL error end the run.
  EXPECT_EQ(status, 0) << "sqlite3 failed: " << err << "\nSQL:\n" << sql;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void build_fixture(const std::filesystem::path& db, int version, std::string_view extra_sql) {
  std::string sql;
  // Step 1 is kMigrations[0], so version must not exceed the number of migrations; version 0
  // applies none.
  for (int step = 1; step <= version; ++step) sql += kMigrations[step - 1];
  sql += "PRAGMA user_version=" + std::to_string(version) + ";\n";
  sql += extra_sql;
  sqlite3_shell(db, sql);
}

std::int64_t shell_user_version(const std::filesystem::path& db) {
  // Empty output, as after a failed shell run, makes stoll throw.
  return std::stoll(sqlite3_shell(db, "PRAGMA user_version;"));
}

Connection open_plain(const std::filesystem::path& db) {
  auto conn = Connection::open(db.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) {
    ADD_FAILURE() << conn.error().text();
    // There is no Connection to return here, so the process ends.
    std::abort();
  }
  return std::move(*conn);
}

std::optional<std::int64_t> int_of(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().text();
    return std::nullopt;
  }
  auto row = st->step_row();
  // The column is read only after a successful step; otherwise the step's error is carried into
  // value, so one check below covers both.
  auto value = row ? st->get<std::int64_t>(0) : Result<std::int64_t>(std::unexpect, row.error());
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().text();
    return std::nullopt;
  }
  return *value;
}

std::optional<std::string> text_of(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().text();
    return std::nullopt;
  }
  auto row = st->step_row();
  auto value = row ? st->get<std::string>(0) : Result<std::string>(std::unexpect, row.error());
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().text();
    return std::nullopt;
  }
  return *value;
}

}  // namespace zimbrel::core::store::testing
