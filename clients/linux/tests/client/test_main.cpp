#include <gmock/gmock.h>

#include <csignal>
#include <cstdio>
#include <map>

#include "helper_modes.hpp"

namespace zimbrel::client::testing {
namespace {

std::map<std::string, HelperMain>& helpers() {
  static std::map<std::string, HelperMain> all;
  return all;
}

}  // namespace

bool register_helper(const std::string& name, HelperMain main) {
  helpers()[name] = std::move(main);
  return true;
}

int run_helper_if_asked(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--helper") return -1;
  auto found = helpers().find(argv[2]);
  if (found == helpers().end()) {
    std::fprintf(stderr, "no helper mode %s\n", argv[2]);
    return 125;
  }
  return found->second(std::vector<std::string>(argv + 3, argv + argc));
}

}  // namespace zimbrel::client::testing

// Helper modes run here, after static initialisation, rather than from a static initialiser.
int main(int argc, char** argv) {
  if (int status = zimbrel::client::testing::run_helper_if_asked(argc, argv); status >= 0) {
    std::fflush(nullptr);
    return status;
  }
  // As the product does: a write to a child that has ended must fail, not end the test run.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
