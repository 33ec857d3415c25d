// One run of a scenario: the server, the homes and their connections set up in a folder, the
// steps carried out in order, a quiet point with its checks at each Quiet step and at the end.
// The first broken check ends the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model.hpp"
#include "programs.hpp"
#include "steps.hpp"
#include "trees.hpp"
#include "workload.hpp"

namespace zimbrel::scenario {

struct RunSetup {
  std::filesystem::path client_exe;
  std::filesystem::path server_exe;
  std::filesystem::path dir;  // empty, made by the caller; kept after the run
  Layout layout;
  OpSet ops;             // what the steps may do where the disk decides (a freed file moved)
  bool verbose = false;  // each step on standard error as it runs
};

struct RunResult {
  bool passed = true;
  std::size_t failed_step = 0;       // 1-based index into the steps; 0 at the set-up
  std::string check;                 // the first broken check, "kind: detail"
  std::vector<std::string> journal;  // each step as it ran, with what it found
};

RunResult run_steps(const RunSetup& setup, const std::vector<Step>& steps);

// The check's kind: its text before the first ':'.
std::string check_kind(const std::string& check);

}  // namespace zimbrel::scenario
