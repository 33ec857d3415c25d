/*
 * Parses the command line into a Cli and carries it out. The seed gives both the layout and the
 * list of steps, which --only may thin out; the list is then printed, or run in a folder of its
 * own. A failing run is reported, and in Shrink mode it is run again with fewer steps until a
 * short list and a replay command can be printed. Steps are named throughout by their place in the
 * generated list, so a replay needs the same seed, step count and groups.
 */
#include "cli.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "run.hpp"
#include "shrink.hpp"

namespace zimbrel::scenario {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> number(const std::string& text) {
  // std::stoull alone would accept leading spaces, a sign, or trailing text after the digits.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::stoull(text);
}

// Without --dir each call makes a fresh temporary folder and the name goes unused; an empty path
// means that failed. With --dir the named folder is emptied first, so running a seed again there
// discards what its earlier run left.
fs::path run_folder(const Cli& cli, const std::string& name) {
  if (cli.dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "zimbrel-scenario-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so the pattern itself becomes the result.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
  }
  const fs::path dir = cli.dir / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

// The programs of this build, or copies named by ZIMBREL_SCENARIO_CLIENT and
// ZIMBREL_SCENARIO_SERVER (a long run keeps its programs while the build goes on).
fs::path program(const char* variable, const char* built) {
  const char* named = std::getenv(variable);
  // A variable set to nothing counts as unset.
  return named != nullptr && *named != '\0' ? fs::path(named) : fs::path(built);
}

RunSetup setup_for(const Cli& cli, const fs::path& dir) {
  return {.client_exe = program("ZIMBREL_SCENARIO_CLIENT", ZIMBREL_CLIENT_EXE),
          .server_exe = program("ZIMBREL_SCENARIO_SERVER", ZIMBREL_TEST_SERVER_EXE),
          .dir = dir,
          .layout = layout_for_seed(cli.seed),
          .ops = cli.ops,
          .verbose = cli.verbose};
}

}  // namespace

OpSet ci_op_set() {
  OpSet set;
  std::string error;
  parse_op_set("default", set, error);
  return set;
}

// The caller passes an empty error, since some messages are written only while it is empty. Among
// --seed, --shrink and --print the last one wins; without any of them the mode stays Tests.
std::optional<Cli> parse_cli(const std::vector<std::string>& args, std::string& error) {
  Cli cli;
  cli.ops = ci_op_set();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      // Taking a value moves the loop past it, so it is not read as a flag in its turn.
      if (i + 1 >= args.size()) {
        error = flag + " needs a value";
        return std::nullopt;
      }
      return args[++i];
    };
    if (flag == "--keep") {
      cli.keep = true;
    } else if (flag == "--verbose") {
      cli.verbose = true;
    } else if (flag == "--seed" || flag == "--shrink" || flag == "--print") {
      const auto v = value();
      const auto n = v ? number(*v) : std::nullopt;
      if (!n) {
        // Keeps the more exact "needs a value" message when value() has already set one.
        if (error.empty()) error = flag + " needs a number";
        return std::nullopt;
      }
      cli.seed = *n;
      cli.mode = flag == "--seed" ? Cli::Mode::Run
                                  : (flag == "--shrink" ? Cli::Mode::Shrink : Cli::Mode::Print);
    } else if (flag == "--steps") {
      const auto v = value();
      const auto n = v ? number(*v) : std::nullopt;
      // The range is checked before the cast, so the number fits an int.
      if (!n || *n == 0 || *n > 100000) {
        if (error.empty()) error = "--steps needs a number from 1 to 100000";
        return std::nullopt;
      }
      cli.steps = static_cast<int>(*n);
    } else if (flag == "--ops") {
      const auto v = value();
      if (!v || !parse_op_set(*v, cli.ops, error)) return std::nullopt;
    } else if (flag == "--only") {
      const auto v = value();
      if (!v) return std::nullopt;
      std::size_t at = 0;
      // Running up to and including the end lets a trailing comma be caught: in "3,7," the last
      // piece starts at 4, the size, and is empty, which number() refuses. After a last piece
      // without a comma, the position goes one past the size and the loop ends.
      while (at <= v->size()) {
        const auto comma = v->find(',', at);
        const auto n = number(v->substr(at, comma == std::string::npos ? comma : comma - at));
        // Places count from 1, so 0 could name no step.
        if (!n || *n == 0) {
          error = "--only needs step numbers joined by commas";
          return std::nullopt;
        }
        cli.only.push_back(*n);
        at = comma == std::string::npos ? v->size() + 1 : comma + 1;
      }
    } else if (flag == "--dir") {
      const auto v = value();
      if (!v) return std::nullopt;
      cli.dir = *v;
    } else {
      error = "unknown argument " + flag;
      return std::nullopt;
    }
  }
  return cli;
}

std::string failure_report(std::uint64_t seed, const OpSet& ops, const Layout& layout,
                           const RunResult& result, const fs::path& dir) {
  std::string out = fmt::format(
      "seed {} failed at step {} ({} connections in {} homes; groups {})\n"
      "first broken check: {}\n"
      "steps so far:\n",
      seed, result.failed_step, layout.home_of.size(), layout.homes, op_set_text(ops),
      result.check);
  for (const std::string& line : result.journal) out += "  " + line + "\n";
  out += fmt::format("logs: {}\n", dir.string());
  return out;
}

int run_cli(const Cli& cli) {
  const Layout layout = layout_for_seed(cli.seed);
  std::vector<Step> steps = generate_steps(cli.seed, cli.steps, cli.ops, layout);
  if (!cli.only.empty()) {
    std::vector<Step> kept;
    // Steps keep their generated order whatever order --only has: "12,3,3" runs step 3 once, then
    // step 12. Numbers beyond the list match nothing.
    for (const Step& s : steps) {
      if (std::find(cli.only.begin(), cli.only.end(), s.origin) != cli.only.end())
        kept.push_back(s);
    }
    steps = std::move(kept);
  }
  // Printing returns before a run folder is made or any program started.
  if (cli.mode == Cli::Mode::Print) {
    for (const Step& s : steps) std::printf("%3zu  %s\n", s.origin, step_text(s).c_str());
    return 0;
  }
  const auto started = std::chrono::steady_clock::now();
  const fs::path dir = run_folder(cli, fmt::format("seed-{}", cli.seed));
  if (dir.empty()) {
    std::fprintf(stderr, "zimbrel-scenario: cannot make a run folder\n");
    return 2;
  }
  const RunResult first = run_steps(setup_for(cli, dir), steps);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  if (first.passed) {
    std::printf("seed %llu: passed, %zu steps in %lld s\n",
                static_cast<unsigned long long>(cli.seed), steps.size(),
                static_cast<long long>(seconds));
    std::error_code ec;
    // Only a passing run's folder goes; a failing one stays for the logs that the report points
    // to.
    if (!cli.keep) fs::remove_all(dir, ec);
    return 0;
  }
  std::printf("%s", failure_report(cli.seed, cli.ops, layout, first, dir).c_str());
  // The report should be out before the shrinking, whose progress goes to stderr, begins.
  std::fflush(stdout);
  if (cli.mode != Cli::Mode::Shrink) return 1;

  int attempt = 0;
  const auto run = [&](const std::vector<Step>& candidate) {
    const fs::path trial = run_folder(cli, fmt::format("seed-{}-shrink-{}", cli.seed, ++attempt));
    RunResult r = run_steps(setup_for(cli, trial), candidate);
    std::error_code ec;
    // Of the trial folders, only the first attempt's can stay, and only if that attempt failed;
    // later ones go either way.
    if (r.passed || attempt > 1) fs::remove_all(trial, ec);
    return r;
  };
  const Shrunk shrunk = shrink_steps(steps, first, run, [](const std::string& line) {
    std::fprintf(stderr, "shrink: %s\n", line.c_str());
  });
  std::printf("\nseed %llu shrunk in %d runs to %zu steps (then a quiet point), failing with: %s\n",
              static_cast<unsigned long long>(cli.seed), shrunk.runs, shrunk.steps.size(),
              shrunk.result.check.c_str());
  std::string only;
  for (const Step& s : shrunk.steps) {
    std::printf("%3zu  %s\n", s.origin, step_text(s).c_str());
    only += (only.empty() ? "" : ",") + std::to_string(s.origin);
  }
  // The step count is the one the list was generated with, not the shrunk size, because the
  // numbers after --only are places in that full list. Three kept steps might read "3,7,12" and
  // still need --steps 40.
  std::printf("replay: --seed %llu --steps %d --ops %s --only %s\n",
              static_cast<unsigned long long>(cli.seed), cli.steps, op_set_text(cli.ops).c_str(),
              only.c_str());
  std::printf("as it ran:\n");
  for (const std::string& line : shrunk.result.journal) std::printf("  %s\n", line.c_str());
  // Shrinking does not change the verdict: the seed still failed.
  return 1;
}

}  // namespace zimbrel::scenario
