#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zimbrel::client::testing {

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// `dir` in front of this process's PATH, for a stand-in program found by name.
std::string path_with(const std::filesystem::path& dir);

// The program's path found in this process's PATH ("" when there is none).
std::string find_in_path(const std::string& name);

// The whole content of a file ("" when it cannot be read).
std::string file_text(const std::filesystem::path& path);

// A stand-in `secret-tool` in a folder of its own. Each run records its arguments (one a line)
// in "argv" and its standard input in "stdin", then writes FAKE_OUT and FAKE_ERR (printf %b
// escapes) and exits with FAKE_STATUS, or ends itself with FAKE_SIGNAL, or hangs with FAKE_HANG.
class FakeSecretTool {
 public:
  using Behaviour = std::vector<std::pair<std::string, std::string>>;

  explicit FakeSecretTool(const std::filesystem::path& dir);

  // The child environment that puts it first in PATH, with the behaviour's variables.
  Behaviour env(Behaviour behaviour = {}) const;
  std::string argv() const { return file_text(dir_ / "argv"); }
  std::string input() const { return file_text(dir_ / "stdin"); }
  bool ran() const { return std::filesystem::exists(dir_ / "argv"); }
  void forget() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace zimbrel::client::testing
