// The command line of zimbrel-scenario beside GoogleTest's own flags:
//   --seed S [--steps M] [--ops GROUPS] [--dir D] [--keep] [--verbose]   one run
//   --shrink S [--steps M] [--ops GROUPS] [--dir D]                    a failing seed made minimal
//   --print S [--steps M] [--ops GROUPS]                               the steps of a seed
// --only 3,7,12 keeps only those steps of the seed's list (what a shrink printed), then a quiet
// point.
// Without them, the binary runs its tests (the seeds CI runs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run.hpp"
#include "workload.hpp"

namespace zimbrel::scenario {

struct Cli {
  enum class Mode { Tests, Run, Shrink, Print } mode = Mode::Tests;
  std::uint64_t seed = 0;
  int steps = 40;
  OpSet ops;
  std::filesystem::path dir;  // the runs' folders go below; a temporary folder when empty
  bool keep = false;          // keeps a passing run's folder too
  bool verbose = false;
  std::vector<std::size_t> only;  // the generated steps kept, by their 1-based place
};

// The arguments left after GoogleTest took its own; the error says what is wrong.
std::optional<Cli> parse_cli(const std::vector<std::string>& args, std::string& error);
// Runs a Run, Shrink or Print: the exit status (0 passed, 1 a check broke, 2 a bad use).
int run_cli(const Cli& cli);

// The groups CI runs: the default set, which leaves out those of known faults.
OpSet ci_op_set();
// What the harness found, for a person: seed, groups, layout, the steps so far, the check.
std::string failure_report(std::uint64_t seed, const OpSet& ops, const Layout& layout,
                           const RunResult& result, const std::filesystem::path& dir);

}  // namespace zimbrel::scenario
