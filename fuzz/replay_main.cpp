// Runs every file of a target's corpus folder through the target once:
//   zimbrel-fuzz-replay TARGET FOLDER
// A crash, a sanitizer report or a broken check ends the process; otherwise it exits 0.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zimbrel-fuzz-replay TARGET FOLDER\n");
    return 2;
  }
  const auto target = zimbrel::fuzz::find_target(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "unknown target %s; targets:", argv[1]);
    for (auto name : zimbrel::fuzz::target_names()) {
      std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // An empty or missing folder would pass without checking anything.
  if (ec || files.empty()) {
    std::fprintf(stderr, "no inputs in %s\n", argv[2]);
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::fprintf(stderr, "%s\n", file.filename().c_str());
    const auto bytes = read_file(file);
    target(zimbrel::fuzz::Input(bytes.data(), bytes.size()));
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], files.size());
  return 0;
}
