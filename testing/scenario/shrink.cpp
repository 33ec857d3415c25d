/*
 * Cuts a failing step list down by trial runs. Each round leaves out one chunk at a time and keeps
 * the first cut that still fails with the same kind of check; when no chunk can go, the chunks get
 * smaller. The still_fails lambda counts the runs and stores the latest matching failure in the
 * result.
 */
#include "shrink.hpp"

#include <fmt/format.h>

namespace zimbrel::scenario {

Shrunk shrink_steps(std::vector<Step> steps, const RunResult& failed, const RunSteps& run,
                    const std::function<void(const std::string&)>& progress) {
  Shrunk out;
  out.result = failed;
  const std::string kind = check_kind(failed.check);
  // Nothing after the failing step matters; the run ends with a quiet point of its own.
  if (failed.failed_step > 0 && failed.failed_step < steps.size()) {
    steps.resize(failed.failed_step);
  }
  if (!steps.empty() && steps.back().op == Op::Quiet) steps.pop_back();
  const auto still_fails = [&](const std::vector<Step>& candidate) {
    ++out.runs;
    RunResult r = run(candidate);
    const bool same = !r.passed && check_kind(r.check) == kind;
    progress(
        fmt::format("run {}: {} steps: {}", out.runs, candidate.size(),
                    r.passed ? "passes" : (same ? "fails the same way" : "fails: " + r.check)));
    if (same) out.result = std::move(r);
    return same;
  };
  std::size_t parts = 2;
  while (steps.size() >= 2) {
    // Rounded up: 10 steps in 4 parts give chunks of 3, 3, 3 and 1, and the min below stops the
    // last one at the end.
    const std::size_t chunk = (steps.size() + parts - 1) / parts;
    bool reduced = false;
    for (std::size_t start = 0; start < steps.size(); start += chunk) {
      std::vector<Step> candidate(steps.begin(), steps.begin() + static_cast<long>(start));
      candidate.insert(candidate.end(),
                       steps.begin() + static_cast<long>(std::min(steps.size(), start + chunk)),
                       steps.end());
      if (still_fails(candidate)) {
        steps = std::move(candidate);
        parts = std::max<std::size_t>(parts - 1, 2);
        reduced = true;
        break;
      }
    }
    if (reduced) continue;
    // Chunks were single steps here, so each step left is needed for the failure.
    if (parts >= steps.size()) break;
    parts = std::min(steps.size(), parts * 2);
  }
  if (steps.size() == 1 && still_fails({})) steps.clear();
  out.steps = std::move(steps);
  return out;
}

}  // namespace zimbrel::scenario
