#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "console_text.hpp"
#include "environment.hpp"
#include "home.hpp"
#include "service_command.hpp"
#include "usage.hpp"

namespace {

using namespace zimbrel::client;

constexpr std::string_view kVersionLine = "zimbrel-drive-client 0.1.1\n";

int fail_with(std::string_view text) {
  std::string line = "zimbrel-drive-client: ";
  line += text;
  line += '\n';
  write_whole(stderr, line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ignore_sigpipe();
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    write_whole(stderr, usage_text());
    return 2;
  }
  const std::string& word = words.front();
  if (word == "-h" || word == "help" || word == "--help") {
    write_whole(stdout, usage_text());
    return 0;
  }
  if (word == "-V" || word == "version" || word == "--version") {
    write_whole(stdout, kVersionLine);
    return 0;
  }
  const EnvLookup env = process_environment();
  auto home = resolve_home(env);
  if (!home) return fail_with(home.error());
  if (word == "service") {
    ServiceSettings settings;
    settings.env = env;
    auto done = run_service_command(settings, {words.begin() + 1, words.end()});
    return done ? 0 : fail_with(done.error());
  }
  return fail_with("unknown command " + word + "\n\n" + std::string(usage_text()));
}
