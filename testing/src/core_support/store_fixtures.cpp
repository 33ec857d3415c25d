/*
 * Builds and inspects database files for store tests, mostly through the sqlite3 program in a
 * child process. SQL goes in and text comes out through files beside the database, and the fixture
 * builder and version reader both rest on that one shell call.
 */
#include "store_fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "store/schema.hpp"

extern char** environ;

namespace zimbrel::core::store::testing {
namespace {

// A file that can't be opened gives an empty string, as when the shell never started.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The scratch files are named after the database, so two calls on the same one must not overlap.
// Trailing line ends are cut from the output: "3\n" comes back as "3".
std::string sqlite3_shell(const std::filesystem::path& db, std::string_view sql) {
  const std::filesystem::path input = db.native() + ".shell-in.sql";
  const std::filesystem::path output = db.native() + ".shell-out.txt";
  const std::filesystem::path errors = db.native() + ".shell-err.txt";
  // The temporary stream closes at the end of this statement, which flushes the SQL before the
  // child opens the file.
  std::ofstream(input) << sql;
  // posix_spawn rather than system(): forking a sanitizer-sized process is slow.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = "sqlite3";
  // Stops the shell at the first failing statement instead of running the rest.
  std::string bail = "-bail";
  std::string batch = "-batch";
  std::string file = db.native();
  char* argv[] = {program.data(), bail.data(), batch.data(), file.data(), nullptr};
  pid_t pid = -1;
  // Stays -1 if the spawn fails, so the check below reports that too.
  int status = -1;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::string out = read_all(output);
  const std::string err = read_all(errors);
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  std::filesystem::remove(errors);
  // Not fatal: the test is marked failed, but the caller still gets whatever was printed.
  EXPECT_EQ(status, 0) << "sqlite3 failed: " << err << "\nSQL:\n" << sql;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void build_fixture(const std::filesystem::path& db, int version, std::string_view extra_sql) {
  // Fixtures need no durability; syncing each of the shell's statements is most of their cost.
  std::string sql = "PRAGMA synchronous=OFF;\n";
  // Steps count from 1 and the array from 0: version 3 runs kMigrations[0] to [2]. The version
  // must not exceed the number of migrations; 0 runs none.
  for (int step = 1; step <= version; ++step) sql += kMigrations[step - 1];
  sql += "PRAGMA user_version=" + std::to_string(version) + ";\n";
  sql += extra_sql;
  sqlite3_shell(db, sql);
}

std::int64_t shell_user_version(const std::filesystem::path& db) {
  // std::stoll throws if the shell printed nothing.
  return std::stoll(sqlite3_shell(db, "PRAGMA user_version;"));
}

Connection open_plain(const std::filesystem::path& db) {
  auto conn = Connection::open(db.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) {
    ADD_FAILURE() << conn.error().text();
    // There is no Connection to return, so the process ends once the failure is recorded.
    std::abort();
  }
  return std::move(*conn);
}

}  // namespace zimbrel::core::store::testing
