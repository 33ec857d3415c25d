#include "password.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "child_process.hpp"
#include "console_text.hpp"
#include "environment.hpp"
#include "text_file.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::client {
namespace {

bool run_stty(const char* word) {
  auto status = run_inherited(ChildCommand{"stty", {word}, {}});
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Up to and including the first line feed, or to the end of the input. Byte by byte, so
// nothing after the line is taken from the terminal.
std::expected<std::string, int> read_line() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 0) return line;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace

std::expected<std::string, std::string> read_password(const EnvLookup& env) {
  if (auto given = env(kPasswordVariable); given && core::wire::is_valid_utf8(*given)) {
    return *given;
  }
  write_whole(stderr, "Password: ");
  const bool echo_off = run_stty("-echo");
  auto line = read_line();
  if (echo_off) {
    (void)run_stty("echo");
    write_whole(stderr, "\n");
  }
  if (!line) return std::unexpected(system_text(line.error()));
  if (!core::wire::is_valid_utf8(*line)) {
    return std::unexpected("stream did not contain valid UTF-8");
  }
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return std::move(*line);
}

}  // namespace zimbrel::client
