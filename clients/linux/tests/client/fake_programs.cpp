/*
 * Lets tests put shell scripts in place of real programs and see how they were called. A
 * FakeSecretTool writes its script into a folder, env() puts that folder first in the child's
 * PATH, and the script leaves its records beside itself for the accessors to read.
 */
#include "fake_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zimbrel::client::testing {

void write_script(const std::filesystem::path& path, const std::string& body) {
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before it becomes executable.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::string path_with(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  return dir.native() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  // Takes one PATH entry per pass, in order: "/a:/b" tries /a, drops three characters, then tries
  // /b and stops as no colon is left.
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.native();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FakeSecretTool::FakeSecretTool(const std::filesystem::path& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  // Arguments and input are recorded before any hang, output or signal, so they can be checked
  // even when the run ends badly. The script reads its input to the end first, so the caller must
  // close it.
  write_script(dir_ / "secret-tool",
               "d=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
               "cat > \"$d/stdin\"\n"
               "[ -n \"$FAKE_HANG\" ] && sleep 1000\n"
               "printf '%b' \"$FAKE_OUT\"\n"
               "printf '%b' \"$FAKE_ERR\" >&2\n"
               "[ -n \"$FAKE_SIGNAL\" ] && kill -\"$FAKE_SIGNAL\" $$\n"
               "exit \"${FAKE_STATUS:-0}\"\n");
}

FakeSecretTool::Behaviour FakeSecretTool::env(Behaviour behaviour) const {
  behaviour.emplace_back("PATH", path_with(dir_));
  return behaviour;
}

// Makes ran() false again between runs. Removing a record that does not exist is no error.
void FakeSecretTool::forget() const {
  std::filesystem::remove(dir_ / "argv");
  std::filesystem::remove(dir_ / "stdin");
}

}  // namespace zimbrel::client::testing
