// zimbrel-scenario: seeded random scenarios on two or three devices, driving the built client
// and test server as a user does, checked against a model at quiet points. See cli.hpp.
#include <gtest/gtest.h>

#include <cstdio>

#include "cli.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const auto cli = zimbrel::scenario::parse_cli(args, error);
  if (!cli) {
    std::fprintf(stderr, "zimbrel-scenario: %s\n", error.c_str());
    return 2;
  }
  if (cli->mode != zimbrel::scenario::Cli::Mode::Tests) return zimbrel::scenario::run_cli(*cli);
  return RUN_ALL_TESTS();
}
