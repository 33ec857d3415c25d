// The shrinker: a failing list of steps made minimal, removing steps while the run still
// fails with the same kind of check (delta debugging over the steps).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run.hpp"
#include "steps.hpp"

namespace zimbrel::scenario {

struct Shrunk {
  std::vector<Step> steps;
  RunResult result;  // of the last failing run
  int runs = 0;
};

using RunSteps = std::function<RunResult(const std::vector<Step>&)>;

// `failed` is the run of `steps` that failed. `progress` hears one line per run.
Shrunk shrink_steps(std::vector<Step> steps, const RunResult& failed, const RunSteps& run,
                    const std::function<void(const std::string&)>& progress);

}  // namespace zimbrel::scenario
