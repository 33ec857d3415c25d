#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "usage.hpp"

namespace {

constexpr std::string_view kVersionLine = "zimbrel-drive-client 0.1.1\n";

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  using zimbrel::client::usage_text;
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    write_to(stderr, usage_text());
    return 2;
  }
  const std::string& word = words.front();
  if (word == "-h" || word == "help" || word == "--help") {
    write_to(stdout, usage_text());
    return 0;
  }
  if (word == "-V" || word == "version" || word == "--version") {
    write_to(stdout, kVersionLine);
    return 0;
  }
  std::string line = "zimbrel-drive-client: unknown command " + word + "\n\n";
  line += usage_text();
  line += "\n";
  write_to(stderr, line);
  return 1;
}
